#include "toolkit/application.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <unistd.h>
// Xlib spells its return type as a macro, which would rename tovin::Status below.
#undef Status

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "toolkit/foreign_destroy.h"
#include "toolkit/identity.h"
#include "toolkit/window.h"
#include "toolkit/window_impl.h"

namespace toolkit {
namespace {

// Written by the signal handler, read by the loop: the only thing the handler touches.
volatile std::sig_atomic_t gSignalled = 0;

extern "C" void onQuitSignal(int) {
  gSignalled = 1;
}

// SIGINT and SIGTERM quit the loop while it runs. Once a window could be seen they stay
// handled until the process ends: a signal that comes while the program winds down after
// its loop finds nothing left to quit, and the process still ends with its own status.
// Before the first loop they keep whatever effect they had (normally ending the process).
struct SignalActions {
  struct sigaction onInt {};
  struct sigaction onTerm {};
};
SignalActions handleQuitSignals() {
  SignalActions before;
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &before.onInt);
  sigaction(SIGTERM, &sa, &before.onTerm);
  return before;
}
// A window that never opened was never seen: the signals get their effect back.
void restoreSignals(const SignalActions& before) {
  sigaction(SIGINT, &before.onInt, nullptr);
  sigaction(SIGTERM, &before.onTerm, nullptr);
}

// Xlib's answer to a lost display connection (the X server ended, the session closed) is
// to print a line and exit with status 1, from inside whatever call noticed it. Nothing
// can be shown any more, so the run ends as if the window had been closed: at once, and
// with status 0. Xlib does not let the handler return.
int onDisplayLost(Display*) {
  std::fputs("the display connection was lost\n", stderr);
  std::fflush(nullptr);
  ::_exit(0);
}

// GLFW reports failures through a callback; keep the last description for our message.
std::string gGlfwError;
void onGlfwError(int, const char* description) {
  gGlfwError = description ? description : "";
}

// Lets other threads wake the loop, and never touches GLFW once it is shut down.
struct Waker {
  std::mutex mutex;
  bool live = false;
  void wake() {
    std::lock_guard lock(mutex);
    if (live) glfwPostEmptyEvent();
  }
  void setLive(bool value) {
    std::lock_guard lock(mutex);
    live = value;
  }
};

Waker& waker() {
  static Waker w;
  return w;
}

std::string withCause(const std::string& what) {
  return gGlfwError.empty() ? what : what + ": " + gGlfwError;
}

}  // namespace

struct Application::Impl {
  std::shared_ptr<const Theme> theme;
  std::unique_ptr<Window> window;
  std::atomic<bool> quitting{false};
};

Application::Application()
    : impl_(std::make_unique<Impl>()), queue_(std::make_shared<UiQueue>([] { waker().wake(); })) {}

Application::~Application() {
  queue_->close();
}

void Application::setTheme(std::shared_ptr<const Theme> theme) {
  impl_->theme = std::move(theme);
}

std::shared_ptr<const Theme> Application::theme() const {
  return impl_->theme ? impl_->theme : defaultTheme();
}

Variant Application::variant() const {
  return chooseVariant(impl_->theme != nullptr);
}

Window& Application::newWindow(const std::string& title) {
  if (!impl_->window) {
    impl_->window.reset(new Window(title));
  } else {
    impl_->window->setTitle(title);
  }
  return *impl_->window;
}

void Application::quit() {
  impl_->quitting = true;
  queue_->close();
  waker().wake();
}

tovin::Status Application::run() {
  if (!impl_->window || impl_->quitting) {
    queue_->close();
    return tovin::OkStatus();
  }
  gGlfwError.clear();
  glfwSetErrorCallback(onGlfwError);
  XSetIOErrorHandler(onDisplayLost);
  // Xlib writes to the display's socket without MSG_NOSIGNAL: a server that closes the
  // connection would kill the process with SIGPIPE instead of reading as a lost display.
  // The program started later gets the default back (see launchProgram).
  ::signal(SIGPIPE, SIG_IGN);
  if (glfwInit() != GLFW_TRUE) {
    queue_->close();
    return tovin::Error(withCause("cannot open the display"));
  }
  Window::Impl& win = *impl_->window->impl_;
  const std::shared_ptr<const Theme> theme = this->theme();
  ForeignDestroyWatch destroyWatch;
  {
    // From the moment the window can be seen, a signal quits instead of killing.
    gSignalled = 0;
    const SignalActions before = handleQuitSignals();
    if (tovin::Status opened = win.open(*theme, variant()); !opened.ok()) {
      restoreSignals(before);
      const std::string message = withCause(opened.error().message());
      win.destroy();
      queue_->close();
      glfwTerminate();
      return tovin::Error(message);
    }
    waker().setLive(true);
    destroyWatch.watch(win.handle.get());
    while (!impl_->quitting && !gSignalled) {
      win.frameIfNeeded();
      glfwWaitEventsTimeout(1.0 / 60.0);
      // A window that another client destroyed counts as closed by the user.
      if (gSignalled || win.closeRequested() || destroyWatch.gone()) break;
      // Posted functions run between input and drawing.
      if (queue_->runPending() > 0) win.dirty = true;
    }
  }
  impl_->quitting = true;
  queue_->close();
  waker().setLive(false);
  destroyWatch.guardTearDown();
  win.destroy();
  destroyWatch.guardTearDown();
  glfwTerminate();
  destroyWatch.release();
  return tovin::OkStatus();
}

}  // namespace toolkit
