// The update selection window: one ticked check box per category with outdated files,
// then "Skip" (start the program as it is) or "Download" (the progress view takes over).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/file_entry.h"
#include "release/update_server.h"

namespace tovin {

// Main thread, once, while no GUI application exists; `updatesAvailable` is not empty.
// Runs the event loop and returns when it ends, and with it any download from `server`
// (stopped, if the window was closed mid-file). When no window can be opened, one line on
// standard error says so and nothing is started. `releaseSequence`, `currentFiles`: see
// startDownloadProcess.
void showSelection(const UpdateSet& updatesAvailable, const std::string& installDir,
                   const UpdateServer& server, std::optional<uint64_t> releaseSequence,
                   const std::vector<std::string>& currentFiles = {});

}  // namespace tovin
