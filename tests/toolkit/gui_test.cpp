// The toolkit on a real X display: the event loop, the UI queue, signals, window sizing
// and centring, and keyboard and pointer input (real input through XTEST).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/test_support.h"
#include "support/x_session.h"
#include "toolkit/application.h"
#include "toolkit/containers.h"
#include "toolkit/dialog.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace toolkit {
namespace {

using tovin::test::XDisplay;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DISPLAY", display_.name().c_str(), 1); }
  XDisplay display_;
};

TEST_F(GuiTest, PostedFunctionsRunInOrderAndTheQuitDropsTheRest) {
  Application app;
  app.newWindow("queue").setContent(std::make_shared<Label>("queue"));
  std::vector<int> seen;  // written only on the UI thread
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) app.post([&seen, i] { seen.push_back(i); });
    app.post([&] { app.quit(); });
    app.post([&seen] { seen.push_back(-1); });
  });
  EXPECT_TRUE(app.run().ok());
  worker.join();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

// Before the first loop a signal ends the process as usual; once a window could be seen, a
// second signal while the program winds down must not turn its status into a killed one.
TEST_F(GuiTest, SignalsQuitTheLoopAndStayHandledAfterIt) {
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    EXPECT_EQ(before.sa_handler, SIG_DFL) << sig;
  }
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Application app;
    app.newWindow("signal").setContent(std::make_shared<Label>("signal"));
    bool after = false, later = false;
    app.post([sig] { ::raise(sig); });
    // The handler only leaves a mark that the loop reads between rounds: what was already
    // posted still runs, the loop ends before anything posted during that round.
    app.post([&] {
      after = true;
      app.post([&] { later = true; });
    });
    EXPECT_TRUE(app.run().ok());
    EXPECT_TRUE(after);
    EXPECT_FALSE(later);
    // Still alive after this, or the test program ends here.
    ::raise(sig);
    ::raise(sig);
  }
}

TEST_F(GuiTest, TheWindowIsSizedByItsContentCentredAndGrowsButNeverShrinksByItself) {
  Application app;
  Window& window = app.newWindow("sizing");
  auto heading = std::make_shared<Label>("Heading");
  auto message = std::make_shared<Label>("short");
  message->setWrap(Wrap::Word);
  window.setContent(std::make_shared<Margin>(
      std::make_shared<VBox>(std::vector<WidgetPtr>{heading, std::make_shared<Margin>(message)})));
  window.resize({400, 0});
  window.centerOnScreen();

  std::vector<Size> sizes;
  std::optional<tovin::test::XWindow> shown;
  // Each step runs after the frame that followed the previous one.
  std::vector<std::function<void()>> steps = {
      [&] {
        shown = tovin::test::waitForWindow(display_, "sizing", ::getpid());
        message->setText(std::string(60, 'w') + " and a few more words that wrap");
      },
      [&] { heading->setText(std::string(45, 'W')); },
      [&] { heading->setText("Heading"); },
      [&] {
        window.resize({480, 0});
      },
      [&] { app.quit(); },
  };
  size_t next = 0;
  std::function<void()> step = [&] {
    sizes.push_back(window.size());
    steps[next++]();
    if (next < steps.size()) app.post(step);
  };
  app.post(step);
  ASSERT_TRUE(app.run().ok());
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_FLOAT_EQ(window.scale(), 1.0f);  // Xvfb reports no scaling

  // 400 wide, exactly as tall as the content; centred with that size.
  EXPECT_EQ(sizes[0].width, 400);
  ASSERT_TRUE(shown);
  const auto screen = tovin::test::screenSize(display_);
  EXPECT_EQ(shown->width, 400);
  EXPECT_EQ(shown->x, (screen.width - 400) / 2);
  EXPECT_EQ(shown->y, (screen.height - shown->height) / 2);
  // A longer message: taller, no wider.
  EXPECT_EQ(sizes[1].width, 400);
  EXPECT_GT(sizes[1].height, sizes[0].height);
  // A heading wider than the window widens it.
  EXPECT_GT(sizes[2].width, 400);
  // Shorter again: the window keeps its size.
  EXPECT_EQ(sizes[3], sizes[2]);
  // An explicit request sets the width and fits the height, smaller or not.
  EXPECT_EQ(sizes[4].width, 480);
  EXPECT_LT(sizes[4].height, sizes[3].height);
}

TEST_F(GuiTest, TabMovesFocusSpaceActivatesAndClicksHitBoxOrLabelOnly) {
  Application app;
  Window& window = app.newWindow("input");
  std::atomic<bool> pressed = false;
  auto box = std::make_shared<CheckBox>("Resource Files (2 file)");
  auto button = std::make_shared<Button>("Download", [&] {
    pressed = true;
    app.quit();
  });
  window.setContent(std::make_shared<Margin>(
      std::make_shared<VBox>(std::vector<WidgetPtr>{box, std::make_shared<Center>(button)})));
  window.resize({400, 0});

  std::promise<Rect> boxHit;
  app.post([&] { boxHit.set_value(box->hitRect()); });  // after the first frame's layout
  // Whether the box shows ticked, read on the UI thread once `wanted` may be true.
  auto ticked = [&](bool wanted) {
    return tovin::test::waitFor([&] {
      auto read = std::make_shared<std::promise<bool>>();
      auto answer = read->get_future();
      app.post([read, &box] { read->set_value(box->checked()); });
      return answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready &&
             answer.get() == wanted;
    });
  };
  std::thread driver([&] {
    const Rect hit = boxHit.get_future().get();
    auto win = tovin::test::waitForWindow(display_, "input", ::getpid());
    ASSERT_TRUE(win);
    const int rowY = win->y + static_cast<int>(hit.y + hit.height / 2);
    tovin::test::pressKeys(display_, *win, {"Tab", "space"});
    EXPECT_TRUE(ticked(true));
    // The empty row right of the label neither toggles nor takes the focus away.
    tovin::test::clickAt(display_, win->x + win->width - 10, rowY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ticked(true));
    tovin::test::pressKeys(display_, *win, {"space"});
    EXPECT_TRUE(ticked(false));
    // The end of the label text toggles.
    tovin::test::clickAt(display_, win->x + static_cast<int>(hit.x + hit.width) - 3, rowY);
    EXPECT_TRUE(ticked(true));
    // The box has the focus; Tab goes on to the button.
    tovin::test::pressKeys(display_, *win, {"Tab", "space"});
    // Never leave the loop running when a key went astray.
    tovin::test::waitFor([&] { return pressed.load(); }, std::chrono::seconds(5));
    app.quit();
  });
  EXPECT_TRUE(app.run().ok());
  driver.join();
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(box->checked());  // toggled three times
}

TEST_F(GuiTest, TheErrorDialogTakesAllInputUntilOkClosesIt) {
  Application app;
  Window& window = app.newWindow("dialog");
  std::atomic<int> behind = 0;
  auto button = std::make_shared<Button>("Behind", [&] { ++behind; });
  window.setContent(std::make_shared<Margin>(std::make_shared<VBox>(
      std::vector<WidgetPtr>{std::make_shared<Label>("Downloading..."), button})));
  window.resize({480, 0});

  std::promise<void> drawn;
  std::atomic<bool> closed = false;
  app.post([&] {
    showErrorDialog(window, "il server ha risposto con codice: 404", [&] { closed = true; });
    app.post([&] { drawn.set_value(); });  // runs after the frame that shows the dialog
  });
  std::thread driver([&] {
    drawn.get_future().get();
    auto win = tovin::test::waitForWindow(display_, "dialog", ::getpid());
    ASSERT_TRUE(win);
    const auto shot = tovin::test::capture(display_, *win);
    shot.save(tovin::test::screenshotDir() + "/error_dialog.ppm");
    // The error icon, in the theme's error colour, sits in the middle column.
    int iconPixels = 0;
    for (int y = 0; y < shot.height; ++y) {
      for (int x = shot.width / 2 - 30; x < shot.width / 2 + 30; ++x) {
        const auto p = shot.at(x, y);
        iconPixels += p.r > 200 && p.g < 100 && p.b < 90 ? 1 : 0;
      }
    }
    EXPECT_GT(iconPixels, 400);
    // Tab reaches only the dialog's OK; Space closes the dialog, not the button behind it.
    tovin::test::pressKeys(display_, *win, {"Tab", "space"});
    EXPECT_TRUE(tovin::test::waitFor([&] { return closed.load(); }));
    EXPECT_EQ(behind, 0);
    // The content takes input again.
    tovin::test::pressKeys(display_, *win, {"Tab", "space"});
    EXPECT_TRUE(tovin::test::waitFor([&] { return behind == 1; }));
    app.quit();
  });
  EXPECT_TRUE(app.run().ok());
  driver.join();
}

// Text from outside (a path or a message from the server) may be of any length: the
// window caps its size and draws it without running out of room for vertices.
TEST_F(GuiTest, HugeTextIsShownWithoutEndingTheProgram) {
  struct Case {
    const char* name;
    Wrap wrap;
    char filler;
  };
  const Case kCases[] = {
      {"one line", Wrap::Off, 'x'},
      {"wrapped", Wrap::Word, 'i'},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Application app;
    Window& window = app.newWindow("huge");
    std::string text;
    for (int i = 0; i < 40000; ++i) text += (i % 40 == 39 && c.wrap == Wrap::Word) ? ' ' : c.filler;
    auto label = std::make_shared<Label>(text);
    label->setWrap(c.wrap);
    window.setContent(std::make_shared<Margin>(label));
    window.resize({400, 0});
    window.centerOnScreen();
    Size seen;
    app.post([&] {
      app.post([&] {
        seen = window.size();
        app.quit();
      });
    });
    EXPECT_TRUE(app.run().ok());
    EXPECT_GE(seen.width, 400);
    EXPECT_LE(seen.width * window.scale(), 32767);
    EXPECT_LE(seen.height * window.scale(), 32767);
  }
}

// Dear ImGui numbers a draw list's vertices in 16 bits. A text of marks that stack on one
// letter (each a glyph of its own, none advancing) needs more than that in a single spot
// of the window: whatever comes after it must still be drawn where it belongs.
TEST_F(GuiTest, AFrameBeyondSixteenBitsOfVerticesDrawsEverythingAfterIt) {
  Application app;
  Window& window = app.newWindow("stacked");
  std::string stacked = "a";
  for (int i = 0; i < 20000; ++i) stacked += "\u0301";  // a combining acute accent
  auto bar = std::make_shared<ProgressBar>();
  bar->setValue(1);
  window.setContent(std::make_shared<Margin>(
      std::make_shared<VBox>(std::vector<WidgetPtr>{std::make_shared<Label>(stacked), bar})));
  window.resize({400, 0});
  const Color primary = app.theme()->color(colors::kPrimary, app.variant());

  std::promise<Rect> barPlaced;
  app.post([&] { barPlaced.set_value(bar->rect()); });  // after the first frame's layout
  std::thread driver([&] {
    const Rect placed = barPlaced.get_future().get();
    auto win = tovin::test::waitForWindow(display_, "stacked", ::getpid());
    ASSERT_TRUE(win);
    // The full bar, in the primary colour, from its left end to its right end.
    auto barDrawn = [&](const tovin::test::Screenshot& shot) {
      const int y = static_cast<int>(placed.y + placed.height / 2);
      for (float x : {placed.x + 6, placed.x + placed.width - 6}) {
        if (x >= static_cast<float>(shot.width) || y >= shot.height) return false;
        const auto p = shot.at(static_cast<int>(x), y);
        if (p.r != primary.r || p.g != primary.g || p.b != primary.b) return false;
      }
      return true;
    };
    tovin::test::Screenshot shot;
    tovin::test::waitFor([&] {
      shot = tovin::test::capture(display_, *win);
      return barDrawn(shot);
    });
    shot.save(tovin::test::screenshotDir() + "/stacked_marks.ppm");
    EXPECT_TRUE(barDrawn(shot));
    app.quit();
  });
  EXPECT_TRUE(app.run().ok());
  driver.join();
}

TEST(NoDisplay, RunReportsWhatFailedAndShowsNothing) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Application app;
  app.newWindow("nowhere").setContent(std::make_shared<Label>("message"));
  const tovin::Status shown = app.run();
  ASSERT_FALSE(shown.ok());
  const std::string& failed = shown.error().message();
  EXPECT_NE(failed.find("cannot open the display"), std::string::npos) << failed;
  EXPECT_NE(failed.find("DISPLAY"), std::string::npos) << failed;
  EXPECT_TRUE(app.queue()->closed());
}

}  // namespace
}  // namespace toolkit
