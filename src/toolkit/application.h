// The application: created once per run on the main thread, given an optional theme, owns
// its one window and runs the event loop. Nothing touches the display before run().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "toolkit/theme.h"
#include "toolkit/ui_queue.h"

namespace toolkit {

class Window;

// One per run: the theme, the window, the event loop and the UI queue.
class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Before the window is made. Without a call, the default theme is used.
  void setTheme(std::shared_ptr<const Theme> theme);
  // The theme in force (the set one, or the default theme) and the variant it is used in.
  std::shared_ptr<const Theme> theme() const;
  Variant variant() const;

  // The application's window (one per application: a second call returns the same one,
  // retitled). Its icon comes from the registered identity.
  Window& newWindow(const std::string& title);

  // Main thread. Shows the window and runs the event loop until quit (by quit(), closing
  // the window, or SIGINT/SIGTERM). From then on until the process ends those signals only
  // ask for a quit, so they never change how the process ends. Succeeds after a normal
  // run, or fails with what kept the window from opening (no display, no OpenGL):
  // nothing was shown and the caller decides how to report it. When the display connection
  // is lost while the window is shown, the process ends at once with status 0.
  [[nodiscard]] tovin::Status run();

  // Ends the event loop and closes the window; queued functions are dropped. Any thread.
  void quit();

  // Runs `fn` on the UI thread; any thread. Dropped once the application has quit.
  void post(std::function<void()> fn) { queue_->post(std::move(fn)); }
  // The queue itself, for threads that may outlive the application: posting to it after
  // the application is gone is safe and does nothing.
  std::shared_ptr<UiQueue> queue() const { return queue_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<UiQueue> queue_;
};

}  // namespace toolkit
