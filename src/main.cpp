#include "core/launcher.h"
#include "core/paths.h"
#include "core/process.h"
#include "ui/windows.h"
#include "update/check.h"
#include "update/http_client.h"
#include "update/manifest.h"
#include "update/public_keys.h"
#include "update/server_url.h"
#include "update/update_server.h"

int main() {
  tovin::registerIdentity();
  // One client for every request of this run: the manifest's, then the files'. It is
  // destroyed last, once the windows and their download worker have ended.
  tovin::HttpClient client;
#ifdef TOVIN_CHUNK_STORE
  constexpr bool chunkStore = true;
#else
  constexpr bool chunkStore = false;
#endif
  const tovin::UpdateServer server{client, std::string(tovin::updateServerURL),
                                   tovin::updatePublicKeys, chunkStore};
  tovin::startUp({
      .executablePath = [] { return tovin::executablePath(); },
      .fetchManifest = [&server] { return tovin::fetchManifest(server); },
      .categorizeFilesForUpdate = tovin::findOutdatedFiles,
      .launchProgram = tovin::launchProgram,
      .showTerminalError = tovin::showTerminalError,
      .showSelection =
          [&server](const tovin::UpdateSet& updates, const std::string& installDir) {
            tovin::showSelection(updates, installDir, server);
          },
  });
  return 0;
}
