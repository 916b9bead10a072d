// End-to-end scenarios: a launcher folder in a scratch directory with the real launcher and
// the stand-in program as Tovin/tovin, a release served by the test server on the port the
// test launcher talks to, and the launcher running on the test display. Plus what the
// tests read off the window's pixels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "release/file_entry.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace tovin::test {

inline constexpr const char* kLauncherTitle = "Tovin Launcher";

// The ways a user or the session ends the launcher without its own buttons.
enum class Ending { closeControl, destroyedByAnotherClient, interrupt, terminate };

// The display every scenario runs on (DISPLAY, or an Xvfb of the tests' own), with one
// connection held open until the test program ends: an X server resets when its last
// client leaves and refuses connections meanwhile, so the tests' own short look-ups would
// otherwise keep it resetting under the launcher.
const XDisplay& testDisplay();

class Scenario {
 public:
  // `launcher`: the executable to run, by default the one built without keys.
  explicit Scenario(const std::string& launcher = LAUNCHER_E2E_PATH);

  // Puts `path` (a manifest path) in the release with `content`. `local` is the install's
  // outdated copy, written with `localMode`; nullopt leaves the local file absent.
  void offer(const std::string& path, const std::string& content,
             const std::optional<std::string>& local = std::nullopt, mode_t localMode = 0644);
  // Writes the manifest: every offered file, in the order offered.
  void publish();
  // Where a manifest path lives in the install folder.
  std::string installed(const std::string& path) const;
  // The content the release holds for a manifest path.
  std::string released(const std::string& path) const;

  // Starts the launcher on the test display (`env` changes its environment further), and
  // with start() also waits for its window to show.
  Child& launch(const std::vector<std::string>& env = {});
  XWindow start(const std::vector<std::string>& env = {});
  Child& launcher() { return *launcher_; }
  // The window as it is now (nullopt once it is gone), and a screenshot of it, kept in the
  // screenshot folder under `name` for people to look at.
  std::optional<XWindow> window();
  Screenshot shot(const std::string& name);
  // Screenshots until one satisfies `ready` or `timeout` passes; the last one taken.
  Screenshot shotWhen(const std::string& name, const std::function<bool(const Screenshot&)>& ready,
                      std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Real key presses into the window (xdotool names: "Tab", "space").
  void type(const std::vector<std::string>& keys);
  // Ends the launcher started by start() `how`; false when that could not be asked.
  [[nodiscard]] bool end(Ending how);

  // Targets of the requests after the manifest's, in the order received.
  std::vector<std::string> fileRequests();
  std::vector<StandInRecord> programStarts() const { return readStandInRecords(recordPath); }

  const XDisplay& display = testDisplay();
  HttpsServer server{TOVIN_TEST_PORT};
  TempDir dir;
  std::string launcherDir, installDir, releaseDir, recordPath;
  // The stand-in's bytes: the installed program, or a release of it.
  std::string program;

 private:
  Manifest manifest_;
  std::unique_ptr<Child> launcher_;
  std::optional<XWindow> window_;
};

// --- What the pixels say ---------------------------------------------------------------

inline constexpr Rgb kPrimaryRed{200, 0, 0};

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// The ticked check boxes, top to bottom: squares filled in the launcher's red.
std::vector<PixelRect> tickedBoxes(const Screenshot& shot);
// The push buttons of the bottom row, left to right: the solid blocks below the full-width
// separator line.
std::vector<PixelRect> bottomButtons(const Screenshot& shot);
// How much of the progress bar is filled (0 to 1), or nullopt when no bar is drawn.
std::optional<double> barFraction(const Screenshot& shot);
bool showsColour(const Screenshot& shot, Rgb colour);
// The part of `shot` inside `rect`.
Screenshot crop(const Screenshot& shot, const PixelRect& rect);

}  // namespace tovin::test
