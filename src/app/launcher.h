// The start-up flow: locate, fetch, check, then launch, offer the update, or fail.
// Runs on the main thread; returns when the launcher is done.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "release/file_entry.h"

namespace tovin {

// What the flow calls on; main wires the real pieces, tests their own.
struct StartUpSteps {
  std::function<Result<std::string>()> executablePath;
  // Given the install folder, which a launcher with keys consults for the release it has.
  std::function<Result<Manifest>(const std::string& installDir)> fetchManifest;
  std::function<UpdateSet(const Manifest&, const std::string& installDir)> categorizeFilesForUpdate;
  // The install folder holds every file of the manifest: told before the program starts.
  // May be empty.
  std::function<void(const std::string& installDir)> releaseInstalled;
  std::function<void(const std::string& installDir)> launchProgram;
  // Both windows run their event loop and return when it ends.
  std::function<void(const std::string& title, const Error& err)> showTerminalError;
  std::function<void(const UpdateSet& updates, const std::string& installDir)> showSelection;
};

void startUp(const StartUpSteps& steps);

}  // namespace tovin
