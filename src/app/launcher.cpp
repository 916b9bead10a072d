/*
 * Runs the start-up in order: find the executable, create the install folder beside it, fetch the
 * manifest, then launch, offer the updates, or show an error. Each action goes through the
 * caller's StartUpSteps, so this file decides only the order.
 */
#include "app/launcher.h"

#include "fs/paths.h"

namespace tovin {

void startUp(const StartUpSteps& steps) {
  Result<std::string> executable = steps.executablePath();
  if (!executable.ok()) {
    steps.showTerminalError(
        "Critical Error", wrapError("unable to determine the executable path", executable.error()));
    return;
  }
  const std::string launcherDir = parentDir(*executable);
  const std::string installDir = joinPath({launcherDir, installFolderName});
  // A failure shows up later, as a missing program or a failed download.
  (void)makeDirs(installDir, 0755);

  Result<Manifest> manifest = steps.fetchManifest(installDir);
  if (!manifest.ok()) {
    // Without a manifest, a main executable that is already installed still starts, so an
    // unreachable server does not block play.
    if (fileExists(joinPath({installDir, mainExecutable}))) {
      steps.launchProgram(installDir);
    } else {
      steps.showTerminalError("Network Error",
                              wrapError("unable to contact update server", manifest.error()));
    }
    return;
  }

  UpdateSet updatesAvailable = steps.categorizeFilesForUpdate(*manifest, installDir);
  if (updatesAvailable.empty()) {
    // releaseInstalled may be empty, so it is checked before the call; it runs before
    // launchProgram.
    if (steps.releaseInstalled) steps.releaseInstalled(installDir);
    steps.launchProgram(installDir);
    return;
  }
  steps.showSelection(updatesAvailable, installDir);
}

}  // namespace tovin
