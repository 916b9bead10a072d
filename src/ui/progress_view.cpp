#include "ui/progress_view.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "fs/paths.h"
#include "release/installed_release.h"
#include "sys/commit_gate.h"
#include "sys/process.h"
#include "toolkit/application.h"
#include "toolkit/binding.h"
#include "toolkit/containers.h"
#include "toolkit/dialog.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"
#include "transfer/download.h"
#include "transfer/store_download.h"

namespace tovin {

struct DownloadWorkerState {
  CommitGate gate;
  std::mutex mutex;
  std::condition_variable ended;
  bool hasEnded = false;  // under `mutex`
};

namespace {

using namespace std::chrono_literals;

// What the view shows. Created and written on the UI thread only; the worker merely hands
// the pointer on to the functions it posts.
struct ProgressBindings {
  std::shared_ptr<toolkit::BoundNumber> progressBinding = toolkit::makeBoundNumber(0);
  std::shared_ptr<toolkit::BoundText> labelBinding = toolkit::makeBoundText();
};

// Everything the worker owns; the application and the window are used only inside posted
// functions, which run on the UI thread while the application lives and are dropped once
// it has quit.
struct Worker {
  std::shared_ptr<toolkit::UiQueue> ui;
  toolkit::Application& app;
  toolkit::Window& window;
  std::shared_ptr<ProgressBindings> view;
  std::vector<FileEntry> downloadList;
  std::string installDir;
  const UpdateServer& server;  // outlives the worker: its owner joins it first
  std::shared_ptr<DownloadWorkerState> state;
  std::optional<uint64_t> releaseSequence;
  std::vector<std::string> currentFiles;

  void post(std::function<void()> fn) const { ui->post(std::move(fn)); }

  // "Download (done/total): path", of a path however long only as much as a window shows.
  static std::string stepLabel(size_t done, size_t total, const std::string& path) {
    return "Download (" + std::to_string(done) + "/" + std::to_string(total) +
           "): " + text::cutMiddle(path, toolkit::kShownFromEachEnd);
  }

  void showStep(std::string label, double fraction) const {
    post([view = view, label = std::move(label), fraction] {
      view->labelBinding->set(label);
      view->progressBinding->set(fraction);
    });
  }

  // The dialog stays until the user dismisses it: a message that vanished with the window
  // a frame later would leave the user believing the update had worked. Its OK quits; the
  // close control and signals quit as they always do.
  void reportFailure(const Error& err) const {
    post([&app = app, &window = window,
          message = text::cutMiddle(err.message(), toolkit::kShownFromEachEnd)] {
      toolkit::showErrorDialog(window, message, [&app] { app.quit(); });
    });
    state->gate.pass([&] { launchProgram(installDir); });
  }

  // Sleeps `d`, or less when a stop is requested; true if it slept the whole time.
  static bool pause(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }

  void run(std::stop_token stop) const {
    if (server.chunkStore ? !fetchFromStore(stop) : !fetchOneByOne(stop)) return;
    // Every chosen file is in place: from now on no older release is taken. A failure to
    // record is not worth a dialog; the next start that finds the release whole records it.
    if (releaseSequence) {
      state->gate.pass([&] { (void)recordInstalledRelease(installDir, *releaseSequence); });
    }
    post([view = view] { view->labelBinding->set("Download completed, launching..."); });
    if (!pause(stop, 500ms)) return;
    if (!state->gate.pass([&] { launchProgram(installDir); })) return;
    post([&app = app] { app.quit(); });
  }

  // False when the worker is to end here: a file failed (reported) or a stop came.
  bool fetchOneByOne(std::stop_token stop) const {
    const size_t totalFiles = downloadList.size();
    for (size_t i = 0; i < totalFiles; ++i) {
      const FileEntry& e = downloadList[i];
      // Posted before the fetch: while a file downloads, label and bar already count it.
      showStep(stepLabel(i + 1, totalFiles, e.Path),
               static_cast<double>(i + 1) / static_cast<double>(totalFiles));

      const auto localPath = getLocalPath(installDir, e.Path);
      if (!localPath) continue;  // refused when the check ran too; never fetched
      if (Status done = downloadFile(server, *localPath, e.Path, e.Hash, stop, &state->gate);
          !done.ok()) {
        // Stopped: the application has gone, and nothing is started.
        if (!stop.stop_requested()) reportFailure(done.error());
        return false;
      }
      setProgramMode(e, *localPath);
    }
    return true;
  }

  // Files finish out of order, many in flight at once: label and bar count the finished
  // ones and name the latest.
  bool fetchFromStore(std::stop_token stop) const {
    const size_t totalFiles = downloadList.size();
    std::vector<StoreFile> files;
    std::vector<const FileEntry*> entries;
    for (const FileEntry& e : downloadList) {
      const auto localPath = getLocalPath(installDir, e.Path);
      if (!localPath) continue;  // refused when the check ran too; never fetched
      files.push_back({*localPath, e.Path, e.Hash});
      entries.push_back(&e);
    }
    // A refused entry counts as done, as the one-by-one loop counts it, so the count ends
    // at the total.
    size_t finished = totalFiles - files.size();
    Status done = downloadFromStore(
        server, currentFiles, files,
        [&](size_t i) {
          ++finished;
          showStep(stepLabel(finished, totalFiles, entries[i]->Path),
                   static_cast<double>(finished) / static_cast<double>(totalFiles));
          setProgramMode(*entries[i], files[i].localPath);
        },
        stop, &state->gate);
    if (!done.ok()) {
      if (!stop.stop_requested()) reportFailure(done.error());
      return false;
    }
    return true;
  }

  void setProgramMode(const FileEntry& e, const std::string& localPath) const {
    if (lastElement(e.Path) == mainExecutable) {
      // Exactly rwxr-xr-x whatever the umask; a failure here is not worth reporting.
      state->gate.pass([&] { (void)::chmod(localPath.c_str(), 0755); });
    }
  }

  // The owner waits on this, with a time limit, instead of joining blindly.
  void runAndTell(std::stop_token stop) const {
    run(std::move(stop));
    std::lock_guard lock(state->mutex);
    state->hasEnded = true;
    state->ended.notify_all();
  }
};

}  // namespace

bool DownloadWorker::stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  state_->gate.close(wait);
  thread_.request_stop();
  std::unique_lock lock(state_->mutex);
  if (!state_->ended.wait_until(lock, deadline, [&] { return state_->hasEnded; })) return false;
  lock.unlock();
  thread_.join();  // it has returned from its work: this is at once
  return true;
}

DownloadWorker startDownloadProcess(toolkit::Application& myApp, toolkit::Window& myWindow,
                                    std::vector<FileEntry> downloadList,
                                    const std::string& installDir, const UpdateServer& server,
                                    std::optional<uint64_t> releaseSequence,
                                    std::vector<std::string> currentFiles) {
  auto view = std::make_shared<ProgressBindings>();
  view->labelBinding->set("Downloading...");

  auto downloadProgress = std::make_shared<toolkit::ProgressBar>();
  downloadProgress->setRange(0, 1);
  downloadProgress->bind(view->progressBinding);
  // One line at the leading edge, never wrapped: a long path widens the window instead,
  // and one longer than the screen is wide gives its middle to an ellipsis.
  auto downloadLabel = std::make_shared<toolkit::Label>();
  downloadLabel->setWrap(toolkit::Wrap::OffCutMiddle);
  downloadLabel->bind(view->labelBinding);

  myWindow.setContent(std::make_shared<toolkit::Margin>(std::make_shared<toolkit::VBox>(
      std::vector<toolkit::WidgetPtr>{downloadLabel, downloadProgress})));
  myWindow.resize({480, 0});

  DownloadWorker worker;
  worker.state_ = std::make_shared<DownloadWorkerState>();
  worker.thread_ = std::jthread(
      [w = Worker{myApp.queue(), myApp, myWindow, std::move(view), std::move(downloadList),
                  installDir, server, worker.state_, releaseSequence,
                  std::move(currentFiles)}](std::stop_token stop) { w.runAndTell(stop); });
  return worker;
}

}  // namespace tovin
