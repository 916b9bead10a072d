// The download progress view and its worker: the selection window turns into a label and
// a bar, and one worker thread fetches the chosen files, then starts the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_entry.h"
#include "update/update_server.h"

namespace toolkit {
class Application;
class Window;
}  // namespace toolkit

namespace tovin {

// UI thread, inside the event loop of `myApp`. Replaces the content of `myWindow` with the
// progress view, starts the download worker and returns it. The worker never touches a
// widget: it posts every change to the UI queue, starts the installed program itself and
// quits the application after the last file, or, after a failed file, once the user has
// dismissed the error dialog. The caller owns the thread: when the application quits
// earlier (window closed, a signal), destroying it stops the worker within a moment: the
// file being fetched keeps its old content, its temporary file is removed, and nothing is
// started. With `releaseSequence` (a launcher with keys), once every file has arrived the
// install folder records that release as installed.
[[nodiscard]] std::jthread startDownloadProcess(toolkit::Application& myApp,
                                                toolkit::Window& myWindow,
                                                std::vector<FileEntry> downloadList,
                                                const std::string& installDir,
                                                const UpdateServer& server,
                                                std::optional<uint64_t> releaseSequence = {});

}  // namespace tovin
