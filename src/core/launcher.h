// The start-up flow: locate, fetch, check, then launch, offer the update, or fail.
// Runs on the main thread; returns when the launcher is done.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/file_entry.h"

namespace tovin {

// What the flow calls on; main wires the real pieces, tests their own.
struct StartUpSteps {
  std::function<Result<std::string>()> executablePath;
  std::function<Result<Manifest>()> fetchManifest;
  std::function<UpdateSet(const Manifest&, const std::string& installDir)> categorizeFilesForUpdate;
  std::function<void(const std::string& installDir)> launchProgram;
  // Both windows run their event loop and return when it ends.
  std::function<void(const std::string& title, const Error& err)> showTerminalError;
  std::function<void(const UpdateSet& updates, const std::string& installDir)> showSelection;
};

void startUp(const StartUpSteps& steps);

}  // namespace tovin
