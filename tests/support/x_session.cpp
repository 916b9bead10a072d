/*
 * Gives the tests an X display, either the one in DISPLAY or an Xvfb started and stopped with the
 * XDisplay object, reached through one Xlib connection opened on first use and shared by every
 * helper. Windows are found by title and _NET_WM_PID in the window tree; their root coordinates
 * feed capture, whose RGB pixels inkRows and boundsOf examine. Pointer, key and close actions run
 * xdotool or x_close as children with the display's environment, so the XDisplay must outlive them
 * all.
 */
#include "support/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace tovin::test {
namespace {

// Windows come and go while we look at them; their errors are expected.
int ignoreXErrors(Display*, XErrorEvent*) {
  // Returning keeps the process alive, where Xlib's default handler would end it on an error such
  // as a window destroyed between two requests.
  return 0;
}

}  // namespace

// One connection per display for all the helpers: opening one per query floods a busy
// server's listen queue, and then connections are refused.
Display* XDisplay::connection() const {
  if (connection_ != nullptr) return connection_;
  XSetErrorHandler(ignoreXErrors);
  // Up to 50 tries 100 ms apart, about 5 s, give a just-started or busy server time to accept.
  for (int attempt = 0; attempt < 50 && connection_ == nullptr; ++attempt) {
    connection_ = XOpenDisplay(name_.c_str());
    if (connection_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (connection_ == nullptr) throw std::runtime_error("cannot open display " + name_);
  return connection_;
}

namespace {

std::string findInPath(const std::string& tool) {
  // A name with a slash is used as given; otherwise the first executable match along PATH wins,
  // and failing that /usr/bin, where a missing tool then fails to start.
  if (tool.find('/') != std::string::npos) return tool;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + tool;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/" + tool;
}

std::optional<long> cardinal(Display* d, Window w, const char* name) {
  // Asking only for an existing atom means an unknown name gives nullopt without creating the
  // atom.
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<long> value;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    value = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

std::string windowName(Display* d, Window w) {
  char* name = nullptr;
  std::string result;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    result = name;
    XFree(name);
  }
  return result;
}

// Depth-first over the window tree, so it works with or without a window manager.
std::optional<Window> findWindow(Display* d, Window under, const std::string& title, pid_t pid,
                                 int depth) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, under, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs) == 0) continue;
    // A window without _NET_WM_PID gives nullopt, which never equals the pid, so it never matches.
    if (attrs.map_state == IsViewable && windowName(d, children[i]) == title &&
        cardinal(d, children[i], "_NET_WM_PID") == static_cast<long>(pid)) {
      found = children[i];
    } else if (depth > 0) {
      found = findWindow(d, children[i], title, pid, depth - 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

XDisplay::XDisplay() {
  // With DISPLAY set and non-empty, that display is used and no server is started.
  if (const char* existing = std::getenv("DISPLAY"); existing != nullptr && *existing != '\0') {
    name_ = existing;
    return;
  }
  // No display given: start an Xvfb that tells us the number it picked.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string xvfb = findInPath("Xvfb");
  xvfb_ = ::fork();
  // In the child only; if exec fails, _exit(127) closes fd 3, the parent reads end of file, and
  // the empty number makes it throw.
  if (xvfb_ == 0) {
    ::dup2(fds[1], 3);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char buf[32];
  // Reading stops at the first newline, at end of file or after a silent 10 s, so "99\n" gives the
  // display ":99".
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // The server is killed and reaped before throwing, so none is left running.
  if (number.empty()) {
    ::kill(xvfb_, SIGKILL);
    ::waitpid(xvfb_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
}

XDisplay::~XDisplay() {
  // The connection closes before the server it talks to is stopped.
  if (connection_ != nullptr) XCloseDisplay(connection_);
  if (xvfb_ > 0) {
    ::kill(xvfb_, SIGTERM);
    ::waitpid(xvfb_, nullptr, 0);
  }
}

std::vector<std::string> XDisplay::env(const std::vector<std::string>& changes) const {
  // DISPLAY is applied first, so a DISPLAY among changes overrides it.
  std::vector<std::string> all{"DISPLAY=" + name_};
  all.insert(all.end(), changes.begin(), changes.end());
  return environmentWith(all);
}

XWindow screenSize(const XDisplay& display) {
  Display* d = display.connection();
  const int screen = DefaultScreen(d);
  return {DefaultRootWindow(d), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
}

std::optional<XWindow> windowGeometry(const XDisplay& display, unsigned long id) {
  Display* d = display.connection();
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, id, &attrs) == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The origin in root coordinates, which capture needs since it reads from the root window.
  XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return XWindow{id, x, y, attrs.width, attrs.height};
}

std::optional<XWindow> waitForWindow(const XDisplay& display, const std::string& title, pid_t pid,
                                     std::chrono::milliseconds timeout) {
  std::optional<Window> found;
  Display* d = display.connection();
  waitFor(
      [&] {
        // Searched again on every 20 ms poll; a window that vanishes before its geometry is read
        // gives nullopt.
        found = findWindow(d, DefaultRootWindow(d), title, pid, 3);
        return found.has_value();
      },
      timeout);
  if (!found) return std::nullopt;
  return windowGeometry(display, *found);
}

Screenshot capture(const XDisplay& display, const XWindow& window) {
  Display* d = display.connection();
  Screenshot shot;
  // Reading the root gives what is on screen there, overlapping windows included; when XGetImage
  // returns null the shot stays 0 by 0 with no pixels.
  XImage* image =
      XGetImage(d, DefaultRootWindow(d), window.x, window.y, static_cast<unsigned>(window.width),
                static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (image == nullptr) return shot;
  shot.width = window.width;
  shot.height = window.height;
  shot.pixels.reserve(static_cast<size_t>(shot.width) * shot.height);
  // Shifts the mask down to its lowest set bit and scales to 0..255: a red mask 0xF800 gives shift
  // 11 and mask 31, so a value of 16 becomes 131, while 0xFF0000 maps one to one.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<std::uint8_t>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      shot.pixels.push_back({channel(p, image->red_mask), channel(p, image->green_mask),
                             channel(p, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return shot;
}

std::string Screenshot::save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P6\n" << width << " " << height << "\n255\n";
  // Binary PPM: a P6 header, then each pixel's r, g and b row by row; the path comes back
  // unchanged.
  for (const Rgb& p : pixels) out << p.r << p.g << p.b;
  return path;
}

std::vector<PixelBox> inkRows(const Screenshot& shot, const std::function<bool(Rgb)>& ink) {
  std::vector<PixelBox> rows;
  bool open = false;
  for (int y = 0; y < shot.height; ++y) {
    int left = -1, right = -1;
    for (int x = 0; x < shot.width; ++x) {
      if (!ink(shot.at(x, y))) continue;
      if (left < 0) left = x;
      right = x;
    }
    // A row without ink closes the current band and rows with ink extend it, so ink on rows 10 to
    // 12 and 15 gives two boxes, 10–12 and 15–15, each as wide as its widest row.
    if (left < 0) {
      open = false;
      continue;
    }
    if (!open) rows.push_back({left, y, right, y});
    PixelBox& band = rows.back();
    band.left = std::min(band.left, left);
    band.right = std::max(band.right, right);
    band.bottom = y;
    open = true;
  }
  return rows;
}

std::optional<PixelBox> boundsOf(const Screenshot& shot, Rgb colour) {
  std::optional<PixelBox> box;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      // Only an exact colour match counts; all matches share one box, and none gives nullopt.
      if (!(shot.at(x, y) == colour)) continue;
      if (!box) box = PixelBox{x, y, x, y};
      box->left = std::min(box->left, x);
      box->right = std::max(box->right, x);
      box->top = std::min(box->top, y);
      box->bottom = std::max(box->bottom, y);
    }
  }
  return box;
}

int runXTool(const XDisplay& display, const std::vector<std::string>& argv, std::string* out) {
  std::vector<std::string> args = argv;
  args[0] = findInPath(args[0]);
  Child child(args, display.env());
  child.closeStdin();
  // A tool still running after 20 s gives -1 and is killed when child goes out of scope.
  const auto status = child.wait(std::chrono::seconds(20));
  if (out != nullptr) *out = child.stdoutText();
  return status.value_or(-1);
}

void movePointer(const XDisplay& display, int rootX, int rootY) {
  {
    Display* d = display.connection();
    Window root, child;
    int x = -1, y = -1, wx, wy;
    unsigned int mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    // xdotool's --sync waits for a motion that never comes when the pointer is already there.
    if (x == rootX && y == rootY) return;
  }
  runXTool(display,
           {"xdotool", "mousemove", "--sync", std::to_string(rootX), std::to_string(rootY)});
}

void clickAt(const XDisplay& display, int rootX, int rootY) {
  movePointer(display, rootX, rootY);
  runXTool(display, {"xdotool", "click", "1"});
}

void pressKeys(const XDisplay& display, const XWindow& window,
               const std::vector<std::string>& keys) {
  // Park the pointer in the window's top-left corner: keyboard focus may follow it, and it
  // hovers over nothing there.
  movePointer(display, window.x + 2, window.y + 2);
  // Keys are xdotool key names as given, 80 ms apart.
  std::vector<std::string> args{"xdotool", "key", "--delay", "80"};
  args.insert(args.end(), keys.begin(), keys.end());
  runXTool(display, args);
}

bool requestClose(const XDisplay& display, unsigned long window) {
  // Success is x_close's exit status 0, which it gives when XSendEvent returns nonzero.
  return runXTool(display, {X_CLOSE_PATH, std::to_string(window)}) == 0;
}

bool destroyFromOutside(const XDisplay& display, unsigned long window) {
  return runXTool(display, {"xdotool", "windowclose", std::to_string(window)}) == 0;
}

std::vector<unsigned long> readCardinals(const XDisplay& display, unsigned long window,
                                         const std::string& name) {
  Display* d = display.connection();
  std::vector<unsigned long> values;
  const Atom atom = XInternAtom(d, name.c_str(), True);
  if (atom == None) return values;
  // The offset counts 32-bit units, so it advances by the items already read; each request asks
  // for up to 65536 more.
  long offset = 0;
  while (true) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, atom, offset, 65536, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success) {
      break;
    }
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    if (format == 32) values.insert(values.end(), items, items + count);
    if (data != nullptr) XFree(data);
    // Stops on a property of another format, when nothing is left, or when a read returns no
    // items, so the loop cannot spin in place.
    if (format != 32 || after == 0 || count == 0) break;
    offset += static_cast<long>(count);
  }
  return values;
}

std::string screenshotDir() {
  std::string dir;
  if (const char* env = std::getenv("TOVIN_SCREENSHOT_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    // SCREENSHOT_DIR applies when the variable is unset or empty; mkdir is not recursive, and its
    // failure, as on an existing folder, is ignored.
    dir = SCREENSHOT_DIR;
  }
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

}  // namespace tovin::test
