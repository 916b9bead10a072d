// The launcher's windows. Each runs the GUI event loop on the calling (main) thread and
// returns when it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/file_entry.h"
#include "update/update_server.h"

namespace tovin {

// Registers the application identity with the toolkit; touches no display.
void registerIdentity();

void showTerminalError(const std::string& title, const Error& err);

void showSelection(const UpdateSet& updatesAvailable, const std::string& installDir,
                   const UpdateServer& server, std::optional<uint64_t> releaseSequence);

}  // namespace tovin
