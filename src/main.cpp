#include "core/launcher.h"
#include "core/paths.h"
#include "core/process.h"
#include "ui/windows.h"
#include "update/check.h"
#include "update/download.h"
#include "update/manifest.h"

int main() {
  tovin::registerIdentity();
  tovin::startUp({
      .executablePath = [] { return tovin::executablePath(); },
      .fetchManifest = tovin::fetchManifest,
      .categorizeFilesForUpdate =
          [](const tovin::Manifest& manifest, const std::string& installDir) {
            // Leftovers of a launcher killed mid-download go before the check; only the
            // folders this manifest uses are looked at, which keeps start-up quick.
            tovin::removeStaleDownloads(manifest, installDir);
            return tovin::categorizeFilesForUpdate(manifest, installDir);
          },
      .launchProgram = tovin::launchProgram,
      .showTerminalError = tovin::showTerminalError,
      .showSelection = tovin::showSelection,
  });
  return 0;
}
