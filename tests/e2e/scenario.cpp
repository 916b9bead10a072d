#include "e2e/scenario.h"

#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/signing.h"

namespace tovin::test {
namespace {

// Escapes only quote and backslash, so a"b becomes "a\"b".
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs of consecutive indexes for which `hit` holds.
template <class Hit>
std::vector<std::pair<int, int>> runs(int from, int to, Hit hit) {
  std::vector<std::pair<int, int>> out;
  for (int i = from; i < to; ++i) {
    if (!hit(i)) continue;
    // A hit extends the last run only when it directly follows that run's end: hits at 2, 3, 4 and
    // 7 give {2,4} and {7,7}.
    if (!out.empty() && out.back().second == i - 1) {
      out.back().second = i;
    } else {
      out.push_back({i, i});
    }
  }
  return out;
}

// Red must beat green and blue by 60 each; barFraction uses this for the bar's whole extent, while
// exact kPrimaryRed marks only its filled part.
bool reddish(Rgb p) {
  return p.r >= p.g + 60 && p.r >= p.b + 60;
}

}  // namespace

const XDisplay& testDisplay() {
  static const XDisplay display;
  // Opened on the first call and never closed. If no connection opens within waitFor's default
  // wait, the initializer throws, and by the language's rules the next call tries again.
  static Display* const held = [] {
    Display* d = nullptr;
    // A reset already under way ends within moments.
    waitFor([&] { return (d = XOpenDisplay(display.name().c_str())) != nullptr; });
    if (d == nullptr) throw std::runtime_error("cannot open display " + display.name());
    return d;
  }();
  (void)held;
  return display;
}

Scenario::Scenario(const std::string& launcher) {
  launcherDir = dir / "launcher";
  installDir = launcherDir + "/Tovin";
  releaseDir = dir / "release";
  recordPath = dir / "started.log";
  copyFile(launcher, launcherDir + "/launcher", 0755);
  program = readFile(STAND_IN_PATH).value();
  writeFile(installDir + "/tovin", program, 0755);
  server.setRoot(releaseDir);
}

// Files offered after publish stay out of the manifest until publish runs again. With no local
// copy, the install lacks the file.
void Scenario::offer(const std::string& path, const std::string& content,
                     const std::optional<std::string>& local, mode_t localMode) {
  writeFile(releaseDir + "/" + path, content);
  manifest_.push_back({path, sha256Hex(content)});
  if (local) writeFile(installed(path), *local, localMode);
}

// With two entries this writes "[", one line per entry with a comma after all but the last, then
// "]".
void Scenario::publish() {
  std::string json = "[\n";
  for (size_t i = 0; i < manifest_.size(); ++i) {
    json += "  {\"path\": " + jsonString(manifest_[i].Path) +
            ", \"hash\": " + jsonString(manifest_[i].Hash) + "}" +
            (i + 1 < manifest_.size() ? ",\n" : "\n");
  }
  writeFile(releaseDir + "/manifest-linux.json", json + "]\n");
}

// "linux/tovin" maps to installDir/tovin, while "data/a.bin" keeps its path under installDir.
std::string Scenario::installed(const std::string& path) const {
  const std::string platform = "linux/";
  return installDir + "/" + (path.starts_with(platform) ? path.substr(platform.size()) : path);
}

std::string Scenario::released(const std::string& path) const {
  return readFile(releaseDir + "/" + path).value();
}

// The caller's entries are appended after the defaults. Each call replaces any earlier launcher_
// Child.
Child& Scenario::launch(const std::vector<std::string>& env) {
  std::vector<std::string> changes = withoutNetworkSettings(
      {"SSL_CERT_FILE=" + server.caFile(), "TOVIN_STANDIN_RECORD=" + recordPath, "TK_THEME"});
  changes.insert(changes.end(), env.begin(), env.end());
  launcher_ = std::make_unique<Child>(std::vector<std::string>{launcherDir + "/launcher"},
                                      display.env(changes));
  return *launcher_;
}

// Before throwing, it waits up to 100 ms for the launcher to exit so its standard error can be
// read.
XWindow Scenario::start(const std::vector<std::string>& env) {
  launch(env);
  window_ = waitForWindow(display, kLauncherTitle, launcher_->pid());
  if (!window_) {
    launcher_->wait(std::chrono::milliseconds(100));
    throw std::runtime_error("the launcher showed no window; its standard error: " +
                             launcher_->stderrText());
  }
  // The first frame follows the mapping closely; give it time to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return *window_;
}

// Asks the display for the geometry each time, so moves and resizes show. Before start it returns
// nullopt.
std::optional<XWindow> Scenario::window() {
  if (!window_) return std::nullopt;
  return windowGeometry(display, window_->id);
}

Screenshot Scenario::shot(const std::string& name) {
  const auto now = window();
  if (!now) throw std::runtime_error("no window to capture for " + name);
  Screenshot s = capture(display, *now);
  s.save(screenshotDir() + "/" + name + ".ppm");
  return s;
}

Screenshot Scenario::shotWhen(const std::string& name,
                              const std::function<bool(const Screenshot&)>& ready,
                              std::chrono::milliseconds timeout) {
  // The server refuses a capture of a window that reaches past the screen's edge (one
  // that grows is moved back a moment later): such tries are skipped.
  Screenshot last;
  // Returns the last successful capture even when ready never held before the timeout, so callers
  // check the condition again. It throws only when no capture succeeded at all.
  waitFor(
      [&] {
        Screenshot now = shot(name);
        if (now.pixels.empty()) return false;
        last = std::move(now);
        return ready(last);
      },
      timeout);
  if (last.pixels.empty()) throw std::runtime_error("the window could not be captured: " + name);
  return last;
}

void Scenario::type(const std::vector<std::string>& keys) {
  // pressKeys parks the pointer in the window's corner and waits for it to get there; when
  // it already is there, that wait hangs for many seconds. Move it away first.
  runXTool(display, {"xdotool", "mousemove", "0", "0"});
  pressKeys(display, window().value(), keys);
}

// Returns false before start. For the signals, true means only that kill was delivered, not that
// the launcher has ended.
bool Scenario::end(Ending how) {
  if (!window_ || !launcher_) return false;
  switch (how) {
    case Ending::closeControl:
      return requestClose(display, window_->id);
    case Ending::destroyedByAnotherClient:
      return destroyFromOutside(display, window_->id);
    case Ending::interrupt:
      return ::kill(launcher_->pid(), SIGINT) == 0;
    case Ending::terminate:
      return ::kill(launcher_->pid(), SIGTERM) == 0;
  }
  return false;
}

// Keeps the server's order of receipt and drops every manifest fetch.
std::vector<std::string> Scenario::fileRequests() {
  std::vector<std::string> targets;
  for (const ReceivedRequest& r : server.requests()) {
    if (r.target != "/manifest-linux.json") targets.push_back(r.target);
  }
  return targets;
}

// Only the left half is scanned. Rows holding exact primary red form runs, and each run's box
// spans from its leftmost to its rightmost red pixel, so boxes sharing rows would merge.
std::vector<PixelRect> tickedBoxes(const Screenshot& shot) {
  const int limit = shot.width / 2;
  auto isRed = [&](int x, int y) { return shot.at(x, y) == kPrimaryRed; };
  std::vector<PixelRect> boxes;
  for (auto [top, bottom] : runs(0, shot.height, [&](int y) {
         for (int x = 0; x < limit; ++x) {
           if (isRed(x, y)) return true;
         }
         return false;
       })) {
    int left = limit, right = -1;
    for (int y = top; y <= bottom; ++y) {
      for (int x = 0; x < limit; ++x) {
        if (isRed(x, y)) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    boxes.push_back({left, top, right - left + 1, bottom - top + 1});
  }
  return boxes;
}

std::vector<PixelRect> bottomButtons(const Screenshot& shot) {
  const Rgb background = shot.at(1, 1);
  // The separator: the lowest row drawn almost across the whole width in one colour.
  int separator = -1;
  // Scans upward from the bottom. A row counts when at least 80% of its pixels match the colour at
  // its middle column, for example 384 of 480.
  for (int y = shot.height - 1; y >= 0 && separator < 0; --y) {
    const Rgb first = shot.at(shot.width / 2, y);
    if (first == background) continue;
    int same = 0;
    for (int x = 0; x < shot.width; ++x) same += shot.at(x, y) == first ? 1 : 0;
    if (same * 10 >= shot.width * 8) separator = y;
  }
  std::vector<PixelRect> buttons;
  if (separator < 0) return buttons;
  auto drawnAt = [&](int x, int y) { return !(shot.at(x, y) == background); };
  // Columns below the separator with any non-background pixel form a button. Its height runs from
  // the first to the last drawn row at the column's middle.
  for (auto [left, right] : runs(0, shot.width, [&](int x) {
         for (int y = separator + 1; y < shot.height; ++y) {
           if (drawnAt(x, y)) return true;
         }
         return false;
       })) {
    const int mid = (left + right) / 2;
    const auto rows = runs(separator + 1, shot.height, [&](int y) { return drawnAt(mid, y); });
    if (rows.empty()) continue;
    buttons.push_back(
        {left, rows.front().first, right - left + 1, rows.back().second - rows.front().first + 1});
  }
  return buttons;
}

// Per row, only the first reddish pixel is needed to mark the row as bar, so the scan breaks
// there.
std::optional<double> barFraction(const Screenshot& shot) {
  int top = shot.height, bottom = -1;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (reddish(shot.at(x, y))) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        break;
      }
    }
  }
  if (bottom < 0) return std::nullopt;
  // The middle row: clear of the rounded corners; the percentage text on it is neither the
  // filled red nor the track's colour, so it cannot move either end.
  const int y = (top + bottom) / 2;
  int left = -1, right = -1, filledEnd = -1;
  for (int x = 0; x < shot.width; ++x) {
    const Rgb p = shot.at(x, y);
    if (reddish(p)) {
      if (left < 0) left = x;
      right = x;
    }
    if (p == kPrimaryRed) filledEnd = x;
  }
  if (filledEnd < 0) return 0.0;
  // Example: left 20, right 419 and filledEnd 219 give 200 / 400 = 0.5.
  return static_cast<double>(filledEnd - left + 1) / (right - left + 1);
}

bool showsColour(const Screenshot& shot, Rgb colour) {
  return std::find(shot.pixels.begin(), shot.pixels.end(), colour) != shot.pixels.end();
}

// No clamping: the rect must lie inside the shot.
Screenshot crop(const Screenshot& shot, const PixelRect& rect) {
  Screenshot out;
  out.width = rect.width;
  out.height = rect.height;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) out.pixels.push_back(shot.at(x, y));
  }
  return out;
}

}  // namespace tovin::test
