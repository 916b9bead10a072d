#include "app/launcher.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "release/check.h"
#include "release/installed_release.h"
#include "release/public_keys.h"
#include "release/server_url.h"
#include "release/update_server.h"
#include "sys/process.h"
#include "transfer/download.h"
#include "ui/error_window.h"
#include "ui/identity.h"
#include "ui/selection_window.h"

namespace {

// The start-up's check: leftovers of a launcher killed mid-download go first (only in the
// folders this manifest uses, which keeps it quick), then the files are categorised.
tovin::UpdateSet findOutdatedFiles(const tovin::Manifest& manifest, const std::string& installDir) {
  tovin::removeStaleDownloads(manifest, installDir);
  return tovin::categorizeFilesForUpdate(manifest, installDir);
}

}  // namespace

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
  const tovin::UpdateServer server{client,
                                   std::string(tovin::updateServerURL),
                                   tovin::updatePublicKeys,
                                   tovin::updateProduct,
                                   tovin::signedManifestDeadline,
                                   chunkStore,
                                   tovin::updateTufRoot};
  // With keys: the release this start fetches, held to and recorded as the one installed.
  tovin::ReleaseRecord release(server);
  // What the check found current: the store build takes chunks from these files too.
  std::vector<std::string> current;
  tovin::startUp({
      .executablePath = [] { return tovin::executablePath(); },
      .fetchManifest =
          [&release](const std::string& installDir) { return release.fetch(installDir); },
      .categorizeFilesForUpdate =
          [&current](const tovin::Manifest& manifest, const std::string& installDir) {
            tovin::UpdateSet outdated = findOutdatedFiles(manifest, installDir);
            if (chunkStore) current = tovin::currentFiles(manifest, outdated, installDir);
            return outdated;
          },
      .releaseInstalled =
          [&release](const std::string& installDir) { release.installed(installDir); },
      .launchProgram = tovin::launchProgram,
      .showTerminalError = tovin::showTerminalError,
      .showSelection =
          [&server, &release, &current](const tovin::UpdateSet& updates,
                                        const std::string& installDir) {
            tovin::showSelection(updates, installDir, server, release.sequence(), current);
          },
  });
  return 0;
}
