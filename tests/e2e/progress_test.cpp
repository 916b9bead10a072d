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

// A release that lists `path` only: no file system holds a very long one, nor does the
// server serve it.
void listOnly(Scenario& s, const std::string& path) {
  writeFile(s.releaseDir + "/manifest-linux.json",
            "[{\"path\": \"" + path + "\", \"hash\": \"" + std::string(64, '0') + "\"}]");
}

// The error dialog is drawn: the view shaded (not the black of a window being resized),
// the panel in the middle.
bool dialogDrawn(const Screenshot& shot, Rgb selectionBackground) {
  const int shade = brightness(shot.at(1, 1));
  return shade > 0 && shade < brightness(selectionBackground) &&
         shot.at(shot.width / 2, shot.height / 2) != shot.at(1, 1);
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
    listOnly(s, path);

    s.start();
    const Rgb selectionBackground = selectionCorner(s, "long_path_selection");
    pressDownload(s, 1);
    auto drawn = [&](const Screenshot& shot) { return dialogDrawn(shot, selectionBackground); };
    const Screenshot failed = s.shotWhen("long_path_dialog", drawn, 20s);
    ASSERT_TRUE(drawn(failed)) << "the dialog shows";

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

// The launcher's peak resident memory so far, in MiB, from the kernel's high-water mark.
std::optional<long> peakMemoryMiB(pid_t pid) {
  const auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(status->substr(at + 6)) / 1024;
}

// A name of 40 MB (the manifest may be far larger) costs what the window shows, not what
// the name holds: the progress view and the error dialog after it draw its start and its
// end around an ellipsis within seconds, the launcher stays within a few copies of the
// manifest, and it closes at once. Drawn whole, the name took 50 s to show, 40 s to close.
TEST(ProgressView, AHugePathCostsWhatTheWindowShowsNotWhatThePathHolds) {
  std::string path = "data/start-of-a-huge-name-";
  while (path.size() < (40 << 20)) path += "0123456789abcdef-";
  path += "end-of-the-huge-name.bin";
  Scenario s;
  listOnly(s, path);

  s.start();
  const Rgb selectionBackground = selectionCorner(s, "huge_path_selection");
  pressDownload(s, 1);
  // For people to look at: the view with the name cut, before the dialog covers it.
  s.shotWhen(
      "huge_path_progress",
      [](const Screenshot& shot) { return barFraction(shot).value_or(0) > 0.99; }, 30s);
  auto drawn = [&](const Screenshot& shot) { return dialogDrawn(shot, selectionBackground); };
  const Screenshot failed = s.shotWhen("huge_path_dialog", drawn, 30s);
  ASSERT_TRUE(drawn(failed)) << "the dialog shows";
  // The label above the shaded bar reaches the window's right side with the name's end,
  // its padding kept: cut in the middle, not clipped at the edge.
  const PixelRect label = labelArea(failed);
  auto inkBetween = [&](int from, int to) {
    for (int y = label.y; y < label.y + label.height; ++y) {
      for (int x = from; x < to; ++x) {
        if (brightness(failed.at(x, y)) > brightness(failed.at(1, 1)) + 60) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(inkBetween(failed.width - 60, failed.width - 12)) << "the name's end is drawn";
  EXPECT_FALSE(inkBetween(failed.width - 6, failed.width)) << "nothing runs off the edge";

  long peak = peakMemoryMiB(s.launcher().pid()).value_or(0);
  const auto asked = Clock::now();
  s.type({"Tab", "space"});
  // Until it has gone, the launcher's high-water mark is read as it closes, too.
  std::optional<int> status;
  while (!status && Clock::now() - asked < 60s) {
    peak = std::max(peak, peakMemoryMiB(s.launcher().pid()).value_or(0));
    status = s.launcher().wait(50ms);
  }
  EXPECT_EQ(status, 0);
  EXPECT_LT(Clock::now() - asked, 10s) << "closes at once";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 1024) << "MiB at its peak";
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
