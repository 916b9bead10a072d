#include "core/launcher.h"
#include "core/paths.h"
#include "core/process.h"
#include "ui/windows.h"
#include "update/check.h"
#include "update/manifest.h"

int main() {
  tovin::registerIdentity();
  tovin::startUp({
      .executablePath = [] { return tovin::executablePath(); },
      .fetchManifest = tovin::fetchManifest,
      .categorizeFilesForUpdate = tovin::categorizeFilesForUpdate,
      .launchProgram = tovin::launchProgram,
      .showTerminalError = tovin::showTerminalError,
      .showSelection = tovin::showSelection,
  });
  return 0;
}
