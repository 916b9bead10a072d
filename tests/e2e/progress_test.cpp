// The download progress view and its worker in the real launcher: per-file progress,
// the completion pause, a failing file, and the window closed mid-download.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "e2e/scenario.h"

namespace tovin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Presses Download in a selection of `boxes` categories with the keyboard: Tab through the
// boxes and Skip, Space on Download.
void pressDownload(Scenario& s, int boxes) {
  std::vector<std::string> keys(static_cast<size_t>(boxes) + 2, "Tab");
  keys.push_back("space");
  s.type(keys);
}

bool sameImage(const Screenshot& a, const Screenshot& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

int brightness(Rgb p) {
  return p.r + p.g + p.b;
}

// A corner of the one-category selection once it shows: the error dialog's layer darkens
// it later.
Rgb selectionCorner(Scenario& s, const std::string& name) {
  return s.shotWhen(name, [](const Screenshot& shot) { return tickedBoxes(shot).size() == 1; })
      .at(1, 1);
}

// The strip above the bar, where the label is.
PixelRect labelArea(const Screenshot& shot) {
  int barTop = shot.height;
  for (int y = 0; y < shot.height && barTop == shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const Rgb p = shot.at(x, y);
      if (p.r >= p.g + 60 && p.r >= p.b + 60) {
        barTop = y;
        break;
      }
    }
  }
  return {0, 0, shot.width, barTop};
}

TEST(ProgressView, CountsFilesOnLabelAndBarThenPausesBeforeStartingTheProgram) {
  Scenario s;
  const std::string longPath =
      "data/" + std::string(40, 'x') + "/a-file-name-long-enough-to-widen-the-window.bin";
  const std::vector<std::string> paths = {"data/one.bin", longPath, "data/three.bin"};
  for (const auto& path : paths) s.offer(path, "new " + path, "old " + path);
  s.publish();
  // Each file is held back long enough to read the window while it downloads.
  const int holdMs = 700;
  for (const auto& path : paths) {
    Route held;
    held.bodyFile = s.releaseDir + "/" + path;
    held.delayMs = holdMs;
    s.server.setRoute("/" + path, held);
  }

  s.start();
  pressDownload(s, 1);

  int widestSoFar = 0;
  Screenshot previousLabel;
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE("file " + std::to_string(k + 1));
    ASSERT_TRUE(waitFor([&] { return s.fileRequests().size() == k + 1; }));
    // The step is posted before the request goes out: it shows while the file is held.
    const double expected = static_cast<double>(k + 1) / 3;
    const Screenshot shown = s.shotWhen(
        "progress_file_" + std::to_string(k + 1),
        [&](const Screenshot& shot) {
          const auto f = barFraction(shot);
          return f && std::abs(*f - expected) < 0.02;
        },
        std::chrono::milliseconds(holdMs - 100));
    const auto fraction = barFraction(shown);
    ASSERT_TRUE(fraction.has_value());
    EXPECT_NEAR(*fraction, expected, 0.02);
    EXPECT_LT(shown.height, 150) << "as tall as label, bar and margins need";
    if (k == 0) {
      EXPECT_EQ(shown.width, 480);
    } else if (k == 1) {
      EXPECT_GT(shown.width, 600) << "the long path widens the window";
    } else {
      EXPECT_EQ(shown.width, widestSoFar) << "and it does not narrow again";
    }
    widestSoFar = std::max(widestSoFar, shown.width);
    const Screenshot label = crop(shown, labelArea(shown));
    if (k > 0) {
      EXPECT_FALSE(sameImage(label, previousLabel)) << "the label names each file";
    }
    previousLabel = label;
  }

  // The last file is in place: the completion text shows, the bar full, and the program
  // waits for the pause.
  ASSERT_TRUE(waitFor([&] { return readFile(s.installed(paths[2])) == s.released(paths[2]); }));
  const auto replaced = Clock::now();
  const Screenshot completed = s.shotWhen(
      "progress_completed",
      [&](const Screenshot& shot) {
        return !sameImage(crop(shot, labelArea(shot)), previousLabel);
      },
      300ms);
  EXPECT_TRUE(s.programStarts().empty()) << "started before the pause";
  EXPECT_NEAR(barFraction(completed).value_or(0), 1.0, 0.01);
  EXPECT_FALSE(sameImage(crop(completed, labelArea(completed)), previousLabel));

  ASSERT_TRUE(waitFor([&] { return s.programStarts().size() == 1; }));
  EXPECT_GE(Clock::now() - replaced, 400ms);
  EXPECT_EQ(s.launcher().wait(10s), 0);
  for (const auto& path : paths) EXPECT_EQ(readFile(s.installed(path)), s.released(path));
}

TEST(ProgressView, FailureShowsTheErrorStartsTheProgramAndKeepsEarlierFiles) {
  Scenario s;
  const std::vector<std::string> paths = {"data/one.bin", "data/two.bin", "data/three.bin"};
  for (const auto& path : paths) s.offer(path, "new " + path, "old " + path);
  s.publish();
  Route missing;
  missing.status = 404;
  s.server.setRoute("/data/two.bin", missing);

  s.start();
  const Rgb selectionBackground = selectionCorner(s, "failure_selection");
  pressDownload(s, 1);

  // The program starts while the dialog tells what went wrong.
  ASSERT_TRUE(waitFor([&] { return s.programStarts().size() == 1; }));
  const Screenshot failed = s.shotWhen("failure_dialog", [&](const Screenshot& shot) {
    return brightness(shot.at(1, 1)) < brightness(selectionBackground);
  });
  EXPECT_LT(brightness(failed.at(1, 1)), brightness(selectionBackground))
      << "the dialog's layer shades the view";
  EXPECT_EQ(s.launcher().wait(500ms), std::nullopt) << "the dialog stays until dismissed";

  EXPECT_EQ(s.fileRequests(), (std::vector<std::string>{"/data/one.bin", "/data/two.bin"}));
  EXPECT_EQ(readFile(s.installed(paths[0])), s.released(paths[0]));
  EXPECT_EQ(readFile(s.installed(paths[1])), "old " + paths[1]);
  EXPECT_EQ(readFile(s.installed(paths[2])), "old " + paths[2]);

  // OK is the dialog's only focusable widget.
  s.type({"Tab", "space"});
  EXPECT_EQ(s.launcher().wait(10s), 0);
  EXPECT_EQ(s.programStarts().size(), 1u);
}

// A path hundreds of characters long would widen the window far past the screen, with the
// error dialog centred somewhere no one can see it; one of thousands of characters would
// also make the dialog taller than the screen, with its OK below the window's edge.
TEST(ProgressView, AVeryLongPathKeepsTheWindowAndItsErrorDialogOnScreen) {
  std::string hundreds = "data";
  for (char c = 'a'; c < 'f'; ++c) hundreds += "/" + std::string(70, c);
  hundreds += "/missing.bin";
  std::string thousands = "data/";
  for (int i = 0; i < 3000; ++i) thousands += "a/";
  thousands += "missing.bin";
  for (const std::string& path : {hundreds, thousands}) {
    SCOPED_TRACE(path.size());
    Scenario s;
    // Listed only: no file system holds the longer one, nor does the server serve it.
    writeFile(s.releaseDir + "/manifest-linux.json",
              "[{\"path\": \"" + path + "\", \"hash\": \"" + std::string(64, '0') + "\"}]");

    s.start();
    const Rgb selectionBackground = selectionCorner(s, "long_path_selection");
    pressDownload(s, 1);
    // Drawn: the view shaded (not the black of a window being resized), the panel in the
    // middle.
    auto dialogDrawn = [&](const Screenshot& shot) {
      const int shade = brightness(shot.at(1, 1));
      return shade > 0 && shade < brightness(selectionBackground) &&
             shot.at(shot.width / 2, shot.height / 2) != shot.at(1, 1);
    };
    const Screenshot failed = s.shotWhen("long_path_dialog", dialogDrawn, 20s);
    ASSERT_TRUE(dialogDrawn(failed)) << "the dialog shows";

    const auto window = s.window();
    ASSERT_TRUE(window);
    const XWindow screen = screenSize(s.display);
    EXPECT_GT(window->width, 480) << "the path still widens the window";
    EXPECT_GE(window->x, 0);
    EXPECT_GE(window->y, 0);
    EXPECT_LE(window->x + window->width, screen.width);
    EXPECT_LE(window->y + window->height, screen.height);
    // The dialog's panel ends above the window's bottom edge: below it, only the shade.
    EXPECT_EQ(failed.at(failed.width / 2, failed.height - 2), failed.at(1, 1));

    s.type({"Tab", "space"});
    EXPECT_EQ(s.launcher().wait(10s), 0);
  }
}

TEST(ProgressView, EndingTheLauncherMidDownloadKeepsTheOldFileAndStartsNothing) {
  struct Case {
    const char* name;
    Ending ending;
  };
  const Case kCases[] = {{"close control", Ending::closeControl},
                         {"window destroyed by another client", Ending::destroyedByAnotherClient},
                         {"SIGTERM", Ending::terminate}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.offer("data/big.bin", std::string(4 << 20, 'n'), "old big");
    s.offer("data/after.bin", "new after", "old after");
    s.publish();
    // The body keeps arriving, slowly: the worker is busy reading and writing when the
    // launcher ends, which is when a clean-up running under it would hurt.
    Route trickling;
    trickling.bodyFile = s.releaseDir + "/data/big.bin";
    trickling.bytesPerSecond = 256 << 10;
    s.server.setRoute("/data/big.bin", trickling);

    s.start();
    pressDownload(s, 1);
    // The temporary file beside the old copy shows the download under way.
    ASSERT_TRUE(waitFor([&] { return listDir(s.installDir + "/data").size() == 3; }));
    std::this_thread::sleep_for(100ms);

    const auto asked = Clock::now();
    ASSERT_TRUE(s.end(c.ending));
    EXPECT_EQ(s.launcher().wait(5s), 0);
    EXPECT_LT(Clock::now() - asked, 2s) << "ends at once";
    EXPECT_EQ(readFile(s.installed("data/big.bin")), "old big");
    EXPECT_EQ(readFile(s.installed("data/after.bin")), "old after");
    // The worker was stopped, not abandoned: its temporary file is gone with it.
    EXPECT_EQ(listDir(s.installDir + "/data"), (std::vector<std::string>{"after.bin", "big.bin"}));
    EXPECT_EQ(s.fileRequests(), std::vector<std::string>{"/data/big.bin"});
    EXPECT_TRUE(s.programStarts().empty());
  }
}

// A worker held where no stop reaches (here a disk that takes 20 s to sync the new file)
// must not hold the launcher: it ends at once, and after the quit nothing is put in place,
// no next file is begun and nothing is started. A second signal while it ends changes
// nothing.
TEST(ProgressView, QuittingWhileTheDiskIsSlowEndsAtOnceAndCommitsNothing) {
  struct Case {
    const char* name;
    std::vector<Ending> endings;  // 50 ms apart
  };
  const Case kCases[] = {{"close control", {Ending::closeControl}},
                         {"SIGTERM twice", {Ending::terminate, Ending::terminate}},
                         {"SIGINT, then SIGTERM", {Ending::interrupt, Ending::terminate}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.offer("data/first.bin", "new first", "old first");
    s.offer("data/next/second.bin", "new second");
    s.publish();
    TempDir marks;
    const std::string syncing = marks.path() + "/syncing";
    const char* preloaded = std::getenv("LD_PRELOAD");
    s.start({std::string("LD_PRELOAD=") + SLOW_SYNC_PATH +
                 (preloaded != nullptr ? std::string(":") + preloaded : ""),
             "TOVIN_SLOW_SYNC_MS=20000", "TOVIN_SLOW_SYNC_MARK=" + syncing});
    pressDownload(s, 1);
    ASSERT_TRUE(waitFor([&] { return ::access(syncing.c_str(), F_OK) == 0; }, 10s))
        << "the worker syncs the first file";

    const auto asked = Clock::now();
    for (Ending ending : c.endings) {
      ASSERT_TRUE(s.end(ending));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(s.launcher().wait(10s), 0);
    EXPECT_LT(Clock::now() - asked, 2s) << "ends at once";
    EXPECT_EQ(readFile(s.installed("data/first.bin")), "old first");
    const std::vector<std::string> data = listDir(s.installDir + "/data");
    EXPECT_EQ(std::count(data.begin(), data.end(), "next"), 0) << "no folder for the next file";
    EXPECT_EQ(s.fileRequests(), std::vector<std::string>{"/data/first.bin"});
    EXPECT_TRUE(s.programStarts().empty());
  }
}

}  // namespace
}  // namespace tovin::test
