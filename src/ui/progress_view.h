// The download progress view and its worker: the selection window turns into a label and
// a bar, and one worker thread fetches the chosen files, then starts the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "release/file_entry.h"
#include "release/update_server.h"

namespace toolkit {
class Application;
class Window;
}  // namespace toolkit

namespace tovin {

struct DownloadWorkerState;  // between the worker and its owner

// The running download worker, owned by the selection window.
class DownloadWorker {
 public:
  DownloadWorker() = default;
  DownloadWorker(DownloadWorker&&) = default;
  DownloadWorker& operator=(DownloadWorker&&) = default;
  // Destroying a worker that was not stopped stops it and waits for it.
  ~DownloadWorker() = default;

  // The quit: from its return on the worker puts nothing more in place and starts nothing,
  // and a transfer under way ends within a moment. True when the worker has ended within
  // `wait` (or was never started); false when it is held where no stop reaches (a disk
  // slow to sync or to close a file), and then destroying it would wait for as long as
  // that lasts.
  [[nodiscard]] bool stop(std::chrono::milliseconds wait);

 private:
  friend DownloadWorker startDownloadProcess(toolkit::Application&, toolkit::Window&,
                                             std::vector<FileEntry>, const std::string&,
                                             const UpdateServer&, std::optional<uint64_t>,
                                             std::vector<std::string>);
  std::shared_ptr<DownloadWorkerState> state_;
  std::jthread thread_;  // last: stopped and joined before `state_` goes
};

// UI thread, inside the event loop of `myApp`. Replaces the content of `myWindow` with the
// progress view, starts the download worker and returns it. The worker never touches a
// widget: it posts every change to the UI queue, starts the installed program itself and
// quits the application after the last file, or, after a failed file, once the user has
// dismissed the error dialog. When the application quits earlier (window closed, a
// signal), the caller stops it: the file being fetched keeps its old content and nothing
// more is put in place or started. With `releaseSequence` (a launcher with keys), once
// every file has arrived the install folder records that release as installed.
// `currentFiles`, the local files the check found current, are the store build's sources
// of chunks besides the old copies.
[[nodiscard]] DownloadWorker startDownloadProcess(
    toolkit::Application& myApp, toolkit::Window& myWindow, std::vector<FileEntry> downloadList,
    const std::string& installDir, const UpdateServer& server,
    std::optional<uint64_t> releaseSequence = {}, std::vector<std::string> currentFiles = {});

}  // namespace tovin
