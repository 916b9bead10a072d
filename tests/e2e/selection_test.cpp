// The update selection window of the real launcher: what it offers, and where each way out
// of it leads.
#include <gtest/gtest.h>

#include <variant>

#include "e2e/scenario.h"

namespace tovin::test {
namespace {

using namespace std::chrono_literals;

// Adds the window's screen origin to the window-relative rectangle and clicks its centre. For
// example, a window at x=100 and a box at x=10, width 20 gives a click at x=120.
void clickIn(const XDisplay& display, const XWindow& window, const PixelRect& rect) {
  clickAt(display, window.x + rect.centreX(), window.y + rect.centreY());
}

TEST(SelectionWindow, OffersEveryCategoryInDisplayOrderAndFetchesTheTickedOnes) {
  Scenario s;
  // Manifest order mixes the categories; within "Other Files" it is readme, then extras.
  std::vector<std::string> others = {"other/readme.txt"};
  // Twelve "Other Files" paths in all: readme and extra1 to extra11. Extras 1 to 5 are offered
  // before the program and extras 6 to 11 after it, so the manifest splits the category in two.
  for (int i = 1; i <= 11; ++i) others.push_back("other/extra" + std::to_string(i) + ".txt");
  s.offer(others[0], "new readme", "old readme");
  s.offer("resources/a.res", "new a", "old a");
  s.offer("dbc/b.dbc", "new b", "old b");
  s.offer("workspace/settings.cfg", "defaults");  // absent locally: offered
  for (int i = 1; i <= 5; ++i) s.offer(others[i], "extra " + std::to_string(i));
  // The program itself, outdated and with a mode the download must not keep.
  s.offer("linux/tovin", s.program, s.program + "old build", 0700);
  s.offer("dbc/c.dbc", "new c", "old c");
  for (int i = 6; i <= 11; ++i) s.offer(others[i], "extra " + std::to_string(i));
  s.offer("resources/d.res", "new d");
  s.publish();

  const XWindow window = s.start();
  EXPECT_EQ(window.width, 450);
  EXPECT_EQ(window.height, 300);
  const XWindow screen = screenSize(s.display);
  // A tolerance of one pixel covers the half-pixel rounding of centring on an odd screen size.
  EXPECT_NEAR(window.x + window.width / 2, screen.width / 2, 1);
  EXPECT_NEAR(window.y + window.height / 2, screen.height / 2, 1);

  // The window can map before it is drawn, so screenshots repeat until all five boxes and both
  // buttons show.
  const Screenshot offered = s.shotWhen("selection_five_categories", [](const Screenshot& shot) {
    return tickedBoxes(shot).size() == 5 && bottomButtons(shot).size() == 2;
  });
  const auto boxes = tickedBoxes(offered);
  ASSERT_EQ(boxes.size(), 5u) << "one ticked red box per category";
  for (size_t i = 1; i < boxes.size(); ++i) {
    EXPECT_EQ(boxes[i].x, boxes[0].x) << "boxes stacked in one column";
    EXPECT_GT(boxes[i].y, boxes[i - 1].y);
  }
  EXPECT_LT(boxes[0].x, 40) << "boxes at the left";
  EXPECT_LT(boxes[0].y, 40) << "boxes at the top";
  const auto buttons = bottomButtons(offered);
  ASSERT_EQ(buttons.size(), 2u) << "Skip and Download";
  // The first button must start right of 225, half the 450-pixel width.
  EXPECT_GT(buttons[0].x, window.width / 2) << "buttons at the right";
  EXPECT_GT(buttons[0].y, window.height * 3 / 4) << "buttons at the bottom";

  // Extra room goes between the list and the separator, and left of the buttons.
  ASSERT_EQ(runXTool(s.display, {"xdotool", "windowsize", std::to_string(window.id), "700", "500"}),
            0);
  // The resize is asynchronous, so the size is polled until both dimensions match.
  ASSERT_TRUE(waitFor([&] { return s.window()->width == 700 && s.window()->height == 500; }));
  // A Download button past x=450 can only come from a layout redone for the new width.
  const Screenshot enlarged = s.shotWhen("selection_enlarged", [](const Screenshot& shot) {
    const auto buttons = bottomButtons(shot);
    return buttons.size() == 2 && buttons[1].x > 450;
  });
  const auto boxesThere = tickedBoxes(enlarged);
  ASSERT_EQ(boxesThere.size(), 5u);
  EXPECT_EQ(boxesThere[0].x, boxes[0].x);
  EXPECT_EQ(boxesThere[0].y, boxes[0].y);
  const auto buttonsThere = bottomButtons(enlarged);
  ASSERT_EQ(buttonsThere.size(), 2u);
  // The right margin and the bottom margin of Download match those before the resize, and the
  // boxes stay put. So all the extra space went above and left of the buttons.
  EXPECT_EQ(700 - (buttonsThere[1].x + buttonsThere[1].width),
            window.width - (buttons[1].x + buttons[1].width));
  EXPECT_EQ(500 - buttonsThere[1].y, window.height - buttons[1].y);

  // The second box is "DBC Files" when the boxes follow the display order: untick it.
  const XWindow now = s.window().value();
  // The box rectangles from the first screenshot still apply, since the enlarged screenshot showed
  // the boxes unmoved.
  clickIn(s.display, now, boxes[1]);
  const auto stillTicked =
      tickedBoxes(s.shotWhen("selection_dbc_unticked",
                             [](const Screenshot& shot) { return tickedBoxes(shot).size() == 4; }));
  ASSERT_EQ(stillTicked.size(), 4u);
  // With the second box unticked, the second ticked box is the former third one, so its y matches
  // boxes[2].y.
  EXPECT_EQ(stillTicked[1].y, boxes[2].y) << "the second box is the one unticked";

  // buttonsThere[1] is the right-hand button, Download.
  clickIn(s.display, now, buttonsThere[1]);
  EXPECT_EQ(s.launcher().wait(30s), 0);

  // Display order, then manifest order within a category; nothing of "DBC Files".
  std::vector<std::string> expected = {"/linux/tovin", "/resources/a.res", "/resources/d.res",
                                       "/workspace/settings.cfg"};
  // The extras arrive in manifest order as one run, although the manifest split them around other
  // categories.
  for (const auto& other : others) expected.push_back("/" + other);
  EXPECT_EQ(s.fileRequests(), expected);
  for (const auto& path : expected) {
    // substr(1) drops the leading '/' of the request target to get the manifest path.
    EXPECT_EQ(readFile(s.installed(path.substr(1))), s.released(path.substr(1))) << path;
  }
  EXPECT_EQ(readFile(s.installed("dbc/b.dbc")), "old b");
  EXPECT_EQ(readFile(s.installed("dbc/c.dbc")), "old c");
  // Here "linux/tovin" is installed as "tovin". It ends at 0755 rather than the local 0700.
  EXPECT_EQ(fileMode(s.installDir + "/tovin"), 0755u);

  const auto starts = s.programStarts();
  ASSERT_EQ(starts.size(), 1u);
  // The program starts once, with no arguments beyond its own path, in the install folder.
  EXPECT_EQ(starts[0].argv, std::vector<std::string>{s.installDir + "/tovin"});
  EXPECT_EQ(starts[0].cwd, s.installDir);
}

// Every way out of the selection that fetches nothing.
TEST(SelectionWindow, EndsWithoutFetchingOnSkipEmptyDownloadCloseAndSignal) {
  enum class Press { clickSkip, untickAllByKeyboardThenDownload };
  struct Case {
    const char* name;
    std::variant<Press, Ending> action;
    // The number of program starts expected: 1 when the user picks Skip in effect, 0 when the
    // launcher is ended from outside.
    size_t programStarts;
  };
  const Case kCases[] = {
      {"Skip starts the program", Press::clickSkip, 1},
      {"Download with nothing ticked is Skip", Press::untickAllByKeyboardThenDownload, 1},
      {"the close control starts nothing", Ending::closeControl, 0},
      {"a window destroyed by another client starts nothing", Ending::destroyedByAnotherClient, 0},
      {"SIGTERM starts nothing", Ending::terminate, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh Scenario, so requests and program starts from one case never reach
    // the next.
    Scenario s;
    s.offer("dbc/a.dbc", "new a", "old a");
    s.offer("other/b.txt", "new b", "old b");
    s.publish();
    const XWindow window = s.start();
    const Screenshot offered = s.shotWhen("selection_two_categories", [](const Screenshot& shot) {
      return tickedBoxes(shot).size() == 2 && bottomButtons(shot).size() == 2;
    });
    ASSERT_EQ(tickedBoxes(offered).size(), 2u);

    if (const Ending* ending = std::get_if<Ending>(&c.action)) {
      ASSERT_TRUE(s.end(*ending));
    } else if (std::get<Press>(c.action) == Press::clickSkip) {
      const auto buttons = bottomButtons(offered);
      ASSERT_EQ(buttons.size(), 2u);
      clickIn(s.display, window, buttons[0]);
    } else {
      // Focus runs box, box, Skip, Download; Space toggles a box or presses a button.
      s.type({"Tab", "space", "Tab", "space"});
      // Waits until both untickings are drawn before pressing Download, so the press meets an
      // empty selection.
      ASSERT_TRUE(tickedBoxes(s.shotWhen("selection_all_unticked", [](const Screenshot& shot) {
                    return tickedBoxes(shot).empty();
                  })).empty());
      // Two Tabs pass Skip and land on Download; Space presses it.
      s.type({"Tab", "Tab", "space"});
    }
    EXPECT_EQ(s.launcher().wait(10s), 0);
    EXPECT_TRUE(s.fileRequests().empty());
    EXPECT_EQ(s.programStarts().size(), c.programStarts);
    // Neither outdated local file was replaced.
    EXPECT_EQ(readFile(s.installed("dbc/a.dbc")), "old a");
    EXPECT_EQ(readFile(s.installed("other/b.txt")), "old b");
  }
}

TEST(SelectionWindow, WithoutADisplaySaysSoAndStartsNothing) {
  Scenario s;
  s.offer("dbc/a.dbc", "new a", "old a");
  s.publish();
  // DISPLAY is pointed away from the test display, so the launcher cannot open its window.
  Child& launcher = s.launch({"DISPLAY=:4321"});
  EXPECT_EQ(launcher.wait(20s), 0);
  const std::string err = launcher.stderrText();
  EXPECT_NE(err.find("\"Tovin Launcher\""), std::string::npos) << err;
  // The whole complaint is one line on standard error, naming the window title in quotes.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(s.fileRequests().empty());
  EXPECT_TRUE(s.programStarts().empty());
}

}  // namespace
}  // namespace tovin::test
