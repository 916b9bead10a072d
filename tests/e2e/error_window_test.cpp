// The terminal error window, end to end: the real launcher (built for the tests' port,
// where nothing listens unless a test serves there) in a real X server, driven with real
// input and checked by its pixels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "support/https_server.h"
#include "support/test_support.h"
#include "support/x_session.h"
#include "toolkit/text_engine.h"
#include "toolkit/theme.h"
#include "toolkit/widget.h"

namespace tovin {
namespace {

using test::Child;
using test::PixelBox;
using test::Rgb;
using test::Screenshot;
using test::XWindow;

// The toolkit's default dark theme, which the error window uses.
Rgb darkColour(const char* name) {
  const toolkit::Color c = toolkit::defaultTheme()->color(name, toolkit::Variant::Dark);
  return {c.r, c.g, c.b};
}
int themeSize(const char* name) {
  return static_cast<int>(toolkit::defaultTheme()->size(name));
}
const Rgb kBackground = darkColour(toolkit::colors::kBackground);
const Rgb kButton = darkColour(toolkit::colors::kButton);
const Rgb kSeparator = darkColour(toolkit::colors::kSeparator);
const int kPadding = themeSize(toolkit::sizes::kPadding);            // the standard gap and margin
const int kLabelPadding = themeSize(toolkit::sizes::kInnerPadding);  // a label's, at each side
constexpr const char* kPrefix = "unable to contact update server: ";

bool isText(Rgb p) {
  return p.r + p.g + p.b > 3 * 110;
}
int centre(const PixelBox& b) {
  return (b.left + b.right) / 2;
}

// Launcher folders with the real launcher in them; Tovin/tovin only when asked.
class LauncherFolder {
 public:
  explicit LauncherFolder(bool installed = false) {
    test::copyFile(LAUNCHER_E2E_PATH, dir_ / "launcher", 0755);
    if (installed) test::copyFile(STAND_IN_PATH, dir_ / "Tovin/tovin", 0755);
  }
  std::string launcher() const { return dir_ / "launcher"; }
  std::string record() const { return dir_ / "started.log"; }
  // A clean environment for the launcher: no proxies, no toolkit settings, no desktop
  // preference (so the default theme is dark), and the stand-in's record file.
  std::vector<std::string> env(std::vector<std::string> changes) const {
    changes.insert(changes.begin(), {"TK_THEME", "TK_PRIMARY_COLOR"});
    changes = test::withoutNetworkSettings(std::move(changes));
    changes.push_back("XDG_CONFIG_HOME=" + dir_ / "config");
    changes.push_back("TOVIN_STANDIN_RECORD=" + record());
    return test::environmentWith(changes);
  }

 private:
  test::TempDir dir_;
};

// Runs the launcher without any display and returns the message it reports instead of
// its window (the same text the window shows).
std::string messageWithoutDisplay(const LauncherFolder& folder,
                                  const std::vector<std::string>& env = {}) {
  std::vector<std::string> changes = env;
  changes.push_back("DISPLAY");
  changes.push_back("WAYLAND_DISPLAY");
  Child child({folder.launcher()}, folder.env(changes));
  child.closeStdin();
  EXPECT_EQ(child.wait(), 0);
  const std::string err = child.stderrText();
  const std::string marker = "its message: ";
  const auto at = err.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no message on standard error: " << err;
    return "";
  }
  std::string message = err.substr(at + marker.size());
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

class ErrorWindowTest : public ::testing::Test {
 public:  // the table of ways below drives the fixture
  // Starts the launcher and waits until its "Network Error" window has been drawn.
  XWindow start(const LauncherFolder& folder, std::vector<std::string> env = {}) {
    env.push_back("DISPLAY=" + display_.name());
    // The pointer stays clear of the window, so nothing shows a hover highlight.
    test::movePointer(display_, 0, 0);
    child_ = std::make_unique<Child>(std::vector<std::string>{folder.launcher()}, folder.env(env));
    child_->closeStdin();
    auto window = test::waitForWindow(display_, "Network Error", child_->pid());
    if (!window) throw std::runtime_error("no \"Network Error\" window appeared");
    EXPECT_TRUE(test::waitFor([&] { return capture(*window).at(1, 1) == kBackground; }))
        << "the window was never drawn";
    return *window;
  }
  Screenshot capture(const XWindow& window) { return test::capture(display_, window); }
  // Fails the test unless the launcher ends with status 0 soon.
  void expectEndsWithZero() {
    EXPECT_EQ(child_->wait(std::chrono::seconds(10)), 0) << child_->stderrText();
  }

  // Checks the window's pixels against its layout: a bold centred title, a separator, the
  // message wrapped and centred as the real fonts wrap it, and OK centred below, with the
  // window exactly as tall as all that.
  void checkLayout(const Screenshot& shot, const std::string& message, size_t* lines) {
    auto theme = toolkit::defaultTheme();
    toolkit::TextEngine text(*theme, 1.0f);
    toolkit::Context ctx(*theme, toolkit::Variant::Dark, text);
    ASSERT_EQ(shot.width, 400);
    for (auto [x, y] : {std::pair{0, 0}, {399, 0}, {0, shot.height - 1}, {399, shot.height - 1}}) {
      EXPECT_EQ(shot.at(x, y), kBackground);
    }
    const auto separator = test::boundsOf(shot, kSeparator);
    const auto button = test::boundsOf(shot, kButton);
    ASSERT_TRUE(separator && button);
    EXPECT_EQ(separator->height(), 1);
    EXPECT_EQ(separator->left, kPadding);
    EXPECT_EQ(separator->right, 399 - kPadding);
    // OK sits in the middle of its row, and the window ends one margin below it.
    EXPECT_NEAR(centre(*button), 200, 1);
    EXPECT_EQ(shot.height - 1 - button->bottom, kPadding);

    const auto rows = test::inkRows(shot, isText);
    ASSERT_GE(rows.size(), 3u);
    auto width = [&](const std::string& s, toolkit::TextStyle style) {
      return static_cast<int>(ctx.textWidth(s, style));
    };
    // Ink spans the glyphs' advances less their side bearings.
    auto expectInkWidth = [](const PixelBox& ink, int advance) {
      EXPECT_LE(ink.width(), advance + 1);
      EXPECT_GE(ink.width(), advance - 6);
    };
    // The title: above the separator, centred, as wide as the bold face makes it.
    const PixelBox& title = rows.front();
    EXPECT_LT(title.bottom, separator->top);
    EXPECT_NEAR(centre(title), 200, 2);
    expectInkWidth(title, width("Network Error", toolkit::TextStyle::Bold));
    EXPECT_GT(title.width(), width("Network Error", toolkit::TextStyle::Regular) + 2);

    // The message: between separator and button, one band per wrapped line.
    std::vector<PixelBox> messageRows;
    for (const auto& r : rows) {
      if (r.top > separator->bottom && r.bottom < button->top) messageRows.push_back(r);
    }
    const float inner = 400 - 4 * kPadding - 2 * kLabelPadding;
    const auto wrapped = ctx.wrapText(message, inner, toolkit::TextStyle::Regular);
    ASSERT_EQ(messageRows.size(), wrapped.size());
    for (size_t i = 0; i < wrapped.size(); ++i) {
      SCOPED_TRACE(wrapped[i]);
      EXPECT_NEAR(centre(messageRows[i]), 200, 2);
      expectInkWidth(messageRows[i], width(wrapped[i], toolkit::TextStyle::Regular));
    }
    // "OK" is drawn inside its button, below the last line.
    const PixelBox& ok = rows.back();
    EXPECT_GT(ok.top, button->top);
    EXPECT_LT(ok.bottom, button->bottom);
    EXPECT_NEAR(centre(ok), 200, 2);
    EXPECT_GT(button->top, messageRows.back().bottom);
    *lines = wrapped.size();
  }

  test::XDisplay display_;
  std::unique_ptr<Child> child_;
};

TEST_F(ErrorWindowTest, NetworkErrorWindowShowsTitleMessageAndOkCentred) {
  LauncherFolder folder;
  const std::string message = messageWithoutDisplay(folder);
  ASSERT_EQ(message.rfind(kPrefix, 0), 0u) << message;

  const XWindow window = start(folder);
  const auto screen = test::screenSize(display_);
  EXPECT_EQ(window.width, 400);
  EXPECT_EQ(window.x, (screen.width - window.width) / 2);
  EXPECT_EQ(window.y, (screen.height - window.height) / 2);
  const Screenshot shot = capture(window);
  shot.save(test::screenshotDir() + "/network_error.ppm");
  size_t lines = 0;
  checkLayout(shot, message, &lines);
  EXPECT_GE(lines, 2u);  // the message is longer than a line
}

TEST_F(ErrorWindowTest, EveryWayOfDismissingItEndsTheLauncherWithStatusZero) {
  struct Way {
    const char* name;
    std::function<void(ErrorWindowTest&, const XWindow&)> dismiss;
  };
  const Way kWays[] = {
      {"OK pressed",
       [](ErrorWindowTest& t, const XWindow& w) {
         const auto button = test::boundsOf(t.capture(w), kButton);
         ASSERT_TRUE(button);
         test::clickAt(t.display_, w.x + centre(*button), w.y + (button->top + button->bottom) / 2);
       }},
      {"Tab then Space",
       [](ErrorWindowTest& t, const XWindow& w) {
         const auto button = test::boundsOf(t.capture(w), kButton);
         ASSERT_TRUE(button);
         test::pressKeys(t.display_, w, {"Tab"});
         // The focused button takes the default theme's accent tint (this window does not
         // use the launcher theme, whose focus is a neutral tint).
         Rgb focused;
         EXPECT_TRUE(test::waitFor([&] {
           focused = t.capture(w).at(button->left + 3, (button->top + button->bottom) / 2);
           return focused.b > focused.r + 60;
         })) << int(focused.r)
             << "," << int(focused.g) << "," << int(focused.b);
         t.capture(w).save(test::screenshotDir() + "/network_error_focus.ppm");
         test::pressKeys(t.display_, w, {"space"});
       }},
      {"close control",
       [](ErrorWindowTest& t, const XWindow& w) {
         EXPECT_TRUE(test::requestClose(t.display_, w.id));
       }},
      {"SIGTERM", [](ErrorWindowTest& t, const XWindow&) { ::kill(t.child_->pid(), SIGTERM); }},
      {"SIGINT", [](ErrorWindowTest& t, const XWindow&) { ::kill(t.child_->pid(), SIGINT); }},
  };
  LauncherFolder folder;
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    const XWindow window = start(folder);
    way.dismiss(*this, window);
    expectEndsWithZero();
    EXPECT_FALSE(test::windowGeometry(display_, window.id).has_value());
  }
}

TEST_F(ErrorWindowTest, LosingTheDisplayEndsTheLauncherWithStatusZero) {
  LauncherFolder folder;
  // An X server of the test's own, which it may take away: without DISPLAY, XDisplay
  // starts one.
  const char* outer = std::getenv("DISPLAY");
  const std::string outerName = outer != nullptr ? outer : "";
  ::unsetenv("DISPLAY");
  auto own = std::make_unique<test::XDisplay>();
  if (!outerName.empty()) ::setenv("DISPLAY", outerName.c_str(), 1);
  Child child({folder.launcher()}, folder.env({"DISPLAY=" + own->name()}));
  child.closeStdin();
  ASSERT_TRUE(test::waitForWindow(*own, "Network Error", child.pid()));
  own.reset();
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << child.stderrText();
}

// The launcher started with /proc unmounted, in a mount namespace of its own.
std::vector<std::string> withoutProc(const std::string& program) {
  return {"/usr/bin/unshare",
          "--mount",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "umount -l /proc && exec \"$0\"",
          program};
}

bool canHideProc() {
  Child probe(withoutProc("/bin/true"));
  return probe.wait() == 0;
}

TEST_F(ErrorWindowTest, WithoutProcOnlyTheCriticalErrorWindowOpens) {
#ifdef TOVIN_SANITIZE
  GTEST_SKIP() << "LeakSanitizer cannot run without /proc";
#endif
  if (!canHideProc()) {
    GTEST_SKIP() << "cannot unmount /proc in a mount namespace here (unshare needs root)";
  }
  test::HttpsServer server(TOVIN_TEST_PORT);  // would record any request the launcher made
  LauncherFolder folder;
  const std::string installDir =
      folder.launcher().substr(0, folder.launcher().rfind('/')) + "/Tovin";

  Child headless(withoutProc(folder.launcher()), folder.env({"DISPLAY", "WAYLAND_DISPLAY"}));
  headless.closeStdin();
  EXPECT_EQ(headless.wait(), 0);
  EXPECT_NE(headless.stderrText().find("unable to determine the executable path: readlink "
                                       "/proc/self/exe: "),
            std::string::npos)
      << headless.stderrText();

  Child child(withoutProc(folder.launcher()), folder.env({"DISPLAY=" + display_.name()}));
  child.closeStdin();
  auto window = test::waitForWindow(display_, "Critical Error", child.pid());
  ASSERT_TRUE(window) << child.stderrText();
  EXPECT_EQ(window->width, 400);
  EXPECT_TRUE(test::waitFor([&] { return capture(*window).at(1, 1) == kBackground; }));
  capture(*window).save(test::screenshotDir() + "/critical_error.ppm");
  ASSERT_TRUE(test::requestClose(display_, window->id));
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);

  EXPECT_FALSE(::access(installDir.c_str(), F_OK) == 0) << "no install folder without the own path";
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(test::readStandInRecords(folder.record()).empty());
}

TEST_F(ErrorWindowTest, ALongMessageWrapsInsideWordsAndTheWindowGrowsInHeightOnly) {
  // The server redirects to a plain-http Location of one very long word, which the client
  // refuses and quotes in its error.
  test::HttpsServer server(TOVIN_TEST_PORT);
  test::Route redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "http://updates.example.invalid/" + std::string(120, 'x') +
                                       "/manifest-linux.json"}};
  server.setRoute("/manifest-linux.json", redirect);
  LauncherFolder folder;
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + server.caFile()};
  const std::string message = messageWithoutDisplay(folder, trust);
  ASSERT_EQ(message.rfind(kPrefix, 0), 0u) << message;
  ASSERT_NE(message.find(std::string(120, 'x')), std::string::npos) << message;

  const XWindow window = start(folder, trust);
  EXPECT_EQ(window.width, 400);
  const Screenshot shot = capture(window);
  shot.save(test::screenshotDir() + "/network_error_long.ppm");
  size_t lines = 0;
  checkLayout(shot, message, &lines);
  EXPECT_GE(lines, 4u);
  // The long word fills whole lines: some line is nearly as wide as the text area.
  int widest = 0;
  for (const auto& row : test::inkRows(shot, isText)) widest = std::max(widest, row.width());
  EXPECT_GE(widest, 400 - 4 * kPadding - 2 * kLabelPadding - 12);
  test::clickAt(display_, window.x + 200, window.y + window.height - kPadding - 5);
  expectEndsWithZero();
}

// A message of several kilobytes would make the window taller than the screen, with OK
// below its bottom edge: the window stays inside the work area, and the message gives up
// its middle so that OK stays inside the window.
TEST_F(ErrorWindowTest, AnOverLongMessageLosesItsMiddleAndOkStaysOnScreen) {
  test::HttpsServer server(TOVIN_TEST_PORT);
  test::Route redirect;
  redirect.status = 302;
  std::string path;
  for (int i = 0; i < 3000; ++i) path += "a/";
  redirect.headers = {
      {"Location", "http://updates.example.invalid/" + path + "manifest-linux.json"}};
  server.setRoute("/manifest-linux.json", redirect);
  LauncherFolder folder;
  const XWindow window = start(folder, {"SSL_CERT_FILE=" + server.caFile()});
  const XWindow screen = test::screenSize(display_);
  EXPECT_EQ(window.width, 400);
  EXPECT_GE(window.y, 0);
  EXPECT_LE(window.y + window.height, screen.height);
  const Screenshot shot = capture(window);
  shot.save(test::screenshotDir() + "/network_error_over_long.ppm");
  const auto button = test::boundsOf(shot, kButton);
  ASSERT_TRUE(button) << "OK is inside the window";
  EXPECT_EQ(shot.height - 1 - button->bottom, kPadding);
  // Text runs from below the heading to just above the button.
  const auto rows = test::inkRows(shot, isText);
  ASSERT_GE(rows.size(), 10u);
  test::clickAt(display_, window.x + centre(*button),
                window.y + (button->top + button->bottom) / 2);
  expectEndsWithZero();
}

TEST_F(ErrorWindowTest, TheWindowIconIsTheApplicationIcon) {
  LauncherFolder folder;
  const XWindow window = start(folder);
  const auto icon = test::readCardinals(display_, window.id, "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2u + 128 * 128);
  EXPECT_EQ(icon[0], 128u);
  EXPECT_EQ(icon[1], 128u);
  const auto png = test::readFile(ICON_PNG_PATH);
  ASSERT_TRUE(png);
  int w = 0, h = 0, n = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> rgba(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()),
                            static_cast<int>(png->size()), &w, &h, &n, 4),
      stbi_image_free);
  ASSERT_TRUE(rgba);
  size_t mismatches = 0;
  for (int i = 0; i < 128 * 128; ++i) {
    const stbi_uc* p = rgba.get() + i * 4;
    const unsigned long argb =
        (static_cast<unsigned long>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
    if ((icon[2 + i] & 0xFFFFFFFFul) != argb) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
  ::kill(child_->pid(), SIGTERM);
  expectEndsWithZero();
}

// A display that only listens: every connection is counted and closed at once, so a
// client sees the display fail instead of waiting for it.
class ListeningDisplay {
 public:
  ListeningDisplay() {
    for (int n = 4000 + ::getpid() % 2000; n < 6000 && number_ < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (::access(path.c_str(), F_OK) == 0) continue;
      // The X library tries the abstract name first, then the file: listen on both.
      const int file = listenOn(path, false), abstract = listenOn(path, true);
      if (file >= 0 && abstract >= 0) {
        number_ = n;
        path_ = path;
        fds_[0] = file;
        fds_[1] = abstract;
        break;
      }
      if (file >= 0) ::close(file), ::unlink(path.c_str());
      if (abstract >= 0) ::close(abstract);
    }
    if (number_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("no display number");
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~ListeningDisplay() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    for (int fd : {fds_[0], fds_[1], stop_[0], stop_[1]}) ::close(fd);
    ::unlink(path_.c_str());
  }
  std::string name() const {
    // Appended, not joined to a literal: GCC 12 at -O3 warns (-Wrestrict) about that, a
    // false positive that stops -Werror builds.
    std::string name(1, ':');
    name += std::to_string(number_);
    return name;
  }
  int connections() const { return connections_; }

 private:
  void acceptAll() {
    while (true) {
      pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 || p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        int c;
        while ((c = ::accept4(fds_[i], nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
          ::close(c);
          ++connections_;
        }
      }
    }
  }
  static int listenOn(const std::string& path, bool abstract) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 8) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  int number_ = -1;
  std::string path_;
  int fds_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_ = 0;
  std::thread acceptor_;
};

TEST(NoDisplay, WithoutADisplayTheMessageGoesToStandardErrorOnOneLine) {
  LauncherFolder folder;
  Child child({folder.launcher()}, folder.env({"DISPLAY", "WAYLAND_DISPLAY"}));
  child.closeStdin();
  EXPECT_EQ(child.wait(), 0);
  const std::string err = child.stderrText();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("\"Network Error\""), std::string::npos) << err;
  EXPECT_NE(err.find("DISPLAY"), std::string::npos) << err;  // what failed
  EXPECT_NE(err.find(std::string("its message: ") + kPrefix), std::string::npos) << err;
}

TEST(NoDisplay, AStartThatLaunchesTheProgramAtOnceOpensNoDisplayConnection) {
  ListeningDisplay display;
  // Control: with nothing installed the error window tries this display, and is seen.
  {
    LauncherFolder folder;
    Child child({folder.launcher()}, folder.env({"DISPLAY=" + display.name()}));
    child.closeStdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(test::waitFor([&] { return display.connections() >= 1; }));
    EXPECT_NE(child.stderrText().find("Network Error"), std::string::npos);
  }
  // With the program installed, the failed fetch starts it and nothing touches the display.
  const int before = display.connections();
  LauncherFolder folder(/*installed=*/true);
  Child child({folder.launcher()}, folder.env({"DISPLAY=" + display.name()}));
  child.closeStdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrText(), "");
  EXPECT_TRUE(test::waitFor([&] { return test::readStandInRecords(folder.record()).size() == 1; }));
  EXPECT_EQ(display.connections(), before);
}

}  // namespace
}  // namespace tovin
