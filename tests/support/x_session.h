// What the GUI tests need of an X display: the display itself (DISPLAY, or an Xvfb of the
// test's own when DISPLAY is unset), finding a program's window and its geometry, reading
// the screen's pixels, real input through XTEST (xdotool), window properties and
// the window manager's close request (the x_close helper). No window manager is assumed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace tovin::test {

class XDisplay {
 public:
  XDisplay();  // throws when no display can be had
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }
  // This process's environment with DISPLAY set to this display, then `changes` applied
  // ("K=V" sets, "K" alone removes).
  std::vector<std::string> env(const std::vector<std::string>& changes = {}) const;
  // The helpers' one connection to the display, opened on first use. Use it from one
  // thread at a time.
  _XDisplay* connection() const;

 private:
  std::string name_;
  mutable _XDisplay* connection_ = nullptr;
  pid_t xvfb_ = -1;
};

struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
};

// The mapped top-level window titled `title` that process `pid` made, once it appears.
std::optional<XWindow> waitForWindow(const XDisplay& display, const std::string& title, pid_t pid,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The root window's size.
XWindow screenSize(const XDisplay& display);
// The window's current position and size; nullopt once it is gone.
std::optional<XWindow> windowGeometry(const XDisplay& display, unsigned long id);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Pixels of a screen area, row by row.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;

  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Written as binary PPM; returns the path.
  std::string save(const std::string& path) const;
};

// A rectangle of pixels, edges included.
struct PixelBox {
  int left = 0, top = 0, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// Bands of consecutive rows that hold "ink" (pixels for which `ink` holds), top to
// bottom, each with the horizontal extent of its ink: the lines of text of a screenshot.
std::vector<PixelBox> inkRows(const Screenshot& shot, const std::function<bool(Rgb)>& ink);
// The smallest box holding every pixel of exactly `colour`; nullopt when there is none.
std::optional<PixelBox> boundsOf(const Screenshot& shot, Rgb colour);

// The window's area of the screen as it shows now (the window drawn at least once).
Screenshot capture(const XDisplay& display, const XWindow& window);

// Runs a tool with DISPLAY set; its exit status (and standard output in `out`).
int runXTool(const XDisplay& display, const std::vector<std::string>& argv,
             std::string* out = nullptr);
// Real input: moves the pointer to a point of the root window (and waits until it is there).
void movePointer(const XDisplay& display, int rootX, int rootY);
// Real input: moves the pointer to a point of the root window and clicks the left button.
void clickAt(const XDisplay& display, int rootX, int rootY);
// Real key presses (xdotool names: "Tab", "space"), with the pointer parked inside
// `window` so that keyboard focus follows it.
void pressKeys(const XDisplay& display, const XWindow& window,
               const std::vector<std::string>& keys);
// WM_DELETE_WINDOW, sent the way a window manager sends it for the close control.
bool requestClose(const XDisplay& display, unsigned long window);
// XDestroyWindow from another client, as `xdotool windowclose` does.
bool destroyFromOutside(const XDisplay& display, unsigned long window);
// A CARDINAL property of 32-bit items (such as _NET_WM_ICON); empty when absent.
std::vector<unsigned long> readCardinals(const XDisplay& display, unsigned long window,
                                         const std::string& name);

// Where GUI tests keep their screenshots for people to look at.
std::string screenshotDir();

}  // namespace tovin::test
