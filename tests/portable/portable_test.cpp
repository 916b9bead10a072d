// The launcher that publishers ship (scripts/package), on a player's machine: a bare
// Debian 11 root with only Xlib, OpenGL, fontconfig, FreeType and a font, no libcurl, no
// OpenSSL 3, no GLFW and no trust store but the one each test puts in place; and the same
// root without OpenGL and fontconfig. The package and the roots come from
// tests/portable/prepare (a ctest fixture); the launcher runs in a root through
// tests/portable/player, on the tests' X display, against the tests' HTTPS server on
// loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/scenario.h"
#include "support/elf_facts.h"

namespace tovin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kOut = PORTABLE_OUT_DIR;
const std::string kTarball = kOut + "/tovin-launcher-linux-x86_64.tar.gz";
const std::string kPlayer = std::string(TESTS_SOURCE_DIR) + "/portable/player";
constexpr const char* kFedoraBundle = "/etc/pki/tls/certs/ca-bundle.crt";

// The root whose path tests/portable/prepare wrote to `name` in its output folder.
std::string rootNamedIn(const std::string& name) {
  std::string root = readFile(kOut + "/" + name).value_or("");
  while (!root.empty() && root.back() == '\n') root.pop_back();
  return root;
}
std::string runRoot() {
  return rootNamedIn("run-root");
}
std::string runRootWithoutGl() {
  return rootNamedIn("run-root-without-gl");
}

// The installed program: a shell script, since the root has no C++ runtime of the
// build machine's. It notes the folder it was started in, and whether it got the
// descriptor that tests/portable/player leaves open.
constexpr const char* kProgram =
    "#!/bin/sh\n"
    "fd7=closed; [ -e /proc/$$/fd/7 ] && fd7=open\n"
    "echo \"$PWD fd7=$fd7\" >> \"$HOME/started.log\"\n";

// A launcher folder of the scenario's with the packaged launcher in it, unpacked as a
// player would, and the script as the installed program.
struct PlayerScenario : Scenario {
  PlayerScenario() {
    outputOf({"/bin/tar", "-xzf", kTarball, "-C", launcherDir, "--strip-components=1"});
    program = kProgram;
    writeFile(installDir + "/tovin", program, 0755);
    recordPath = dir / "started.log";
  }

  // Starts the packaged launcher in the root, its trust store the test CA at `trust`,
  // plus whatever `more` places ("FILE=PATH;...", see tests/portable/player).
  Child& play(const std::string& trust = kFedoraBundle, const std::string& more = "") {
    child = std::make_unique<Child>(
        std::vector<std::string>{kPlayer, root, dir.path(),
                                 server.caFile() + "=" + trust + (more.empty() ? "" : ";" + more),
                                 launcherDir + "/launcher"},
        display.env());
    return *child;
  }
  std::optional<XWindow> windowTitled(const std::string& title) {
    return waitForWindow(display, title, child->pid());
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(recordPath).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string root = runRoot();
  std::unique_ptr<Child> child;
};

TEST(PortablePackage, HoldsOneFolderWithTheLauncherAndItsMenuEntry) {
  std::istringstream listing(outputOf({"/bin/tar", "-tzf", kTarball}));
  std::vector<std::string> names;
  for (std::string line; std::getline(listing, line);) names.push_back(line);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "tovin-launcher/", "tovin-launcher/add-to-menu", "tovin-launcher/launcher",
                "tovin-launcher/tovin-launcher.desktop", "tovin-launcher/tovin-launcher.png"}));
}

// A player puts the launcher in the desktop's menu with the folder's add-to-menu: the entry
// it writes is one the desktop's own tools take, and starts the launcher of that folder,
// whatever its path holds, with the launcher's icon.
TEST(PortablePackage, AddToMenuWritesAnEntryThatStartsThisFoldersLauncher) {
  TempDir dir;
  const std::string shipped = dir / "shipped";
  fs::create_directories(shipped);
  outputOf({"/bin/tar", "-xzf", kTarball, "-C", shipped, "--strip-components=1"});
  const Outcome valid =
      runToEnd({"/usr/bin/desktop-file-validate", shipped + "/tovin-launcher.desktop"});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_EQ(readFile(shipped + "/tovin-launcher.png"),
            readFile(std::string(TESTS_SOURCE_DIR) + "/../assets/Icon.png"));
  const std::string started = dir / "started.log";
  for (const std::string name : {"My Game", "quote \" dollar $HOME `tick` back\\slash"}) {
    SCOPED_TRACE(name);
    const std::string folder = dir / name;
    fs::create_directories(folder);
    outputOf({"/bin/tar", "-xzf", kTarball, "-C", folder, "--strip-components=1"});
    // In place of the launcher, which would open its window: a note of who was started.
    writeFile(folder + "/launcher", "#!/bin/sh\necho \"$0\" >> '" + started + "'\n", 0755);
    const Outcome added =
        runToEnd({"/usr/bin/env", "XDG_DATA_HOME=" + (dir / "share"), folder + "/add-to-menu"});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string entry = added.out.substr(0, added.out.find('\n'));
    EXPECT_TRUE(entry.starts_with(dir / "share/applications/")) << entry;
    const Outcome checked = runToEnd({"/usr/bin/desktop-file-validate", entry});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const std::string text = readFile(entry).value_or("");
    // Named after its folder; a backslash is doubled in any value of an entry.
    std::string value;
    for (char c : name) value += c == '\\' ? std::string(2, c) : std::string(1, c);
    EXPECT_NE(text.find("\nName=" + value + "\n"), std::string::npos) << text;
    const Outcome launched = runToEnd({"/usr/bin/gio", "launch", entry});
    ASSERT_EQ(launched.status, 0) << launched.err;
    EXPECT_TRUE(waitFor([&] {
      return readFile(started).value_or("").find(folder + "/launcher\n") != std::string::npos;
    })) << readFile(started).value_or("")
        << text;
  }
}

TEST(PortablePackage, AsksForGlibc231AtMostAndLoadsOnlyTheDesktopsLibraries) {
  TempDir dir;
  outputOf({"/bin/tar", "-xzf", kTarball, "-C", dir.path()});
  const std::string launcher = dir / "tovin-launcher/launcher";

  std::string newest;
  std::istringstream symbols(outputOf({"/usr/bin/objdump", "-T", launcher}));
  std::pair<int, int> newestVersion{0, 0};
  for (std::string line; std::getline(symbols, line);) {
    size_t at = line.find("GLIBC_2.");
    if (at == std::string::npos) continue;
    int minor = std::atoi(line.c_str() + at + 8);
    if (std::pair{2, minor} > newestVersion) {
      newestVersion = {2, minor};
      newest = "GLIBC_2." + std::to_string(minor);
    }
  }
  EXPECT_LE(newestVersion, (std::pair{2, 31})) << newest;

  // What it names itself: libc and its siblings, Xlib, FreeType. OpenGL and fontconfig
  // are loaded when a window opens, so that a machine without them still starts the
  // program.
  const std::set<std::string> allowed = {"libc.so.6",        "libm.so.6",           "libdl.so.2",
                                         "libpthread.so.0",  "librt.so.1",          "libX11.so.6",
                                         "libfreetype.so.6", "ld-linux-x86-64.so.2"};
  std::istringstream headers(outputOf({"/usr/bin/objdump", "-p", launcher}));
  for (std::string line; std::getline(headers, line);) {
    std::istringstream words(line);
    std::string key, name;
    if (words >> key >> name && key == "NEEDED") {
      EXPECT_TRUE(allowed.count(name)) << "the launcher needs " << name;
    }
  }

  // What the player's system loads for it.
  const std::string ldd = outputOf({kPlayer, runRoot(), dir.path(), "", "/usr/bin/ldd", launcher});
  std::cout << "ldd in the Debian 11 root:\n" << ldd;
  EXPECT_EQ(ldd.find("not found"), std::string::npos);
  for (const char* carried :
       {"libcurl", "libssl", "libcrypto", "libnghttp2", "libglfw", "libstdc++", "libgcc_s"}) {
    EXPECT_EQ(ldd.find(carried), std::string::npos) << carried << " is loaded from the system";
  }
}

// Both programs as shipped (stripped): hardened as the ordinary build is, and offering
// nothing of the libraries linked into them to those the system loads beside them.
TEST(PortablePackage, ProgramsAreHardenedAndExportNothingOfTheirLibraries) {
  TempDir dir;
  outputOf({"/bin/tar", "-xzf", kTarball, "-C", dir.path()});
  for (const std::string& program : {dir / "tovin-launcher/launcher", kOut + "/tovin-manifest"}) {
    SCOPED_TRACE(program);
    const ElfFacts elf = readElf(program);
    EXPECT_EQ(missingHardening(elf, true), std::vector<std::string>{});
    EXPECT_EQ(unexpectedExports(elf), std::vector<std::string>{});
  }
}

TEST(PortablePackage, StartsTheProgramAtOnceOnACurrentInstall) {
  PlayerScenario s;
  s.offer("linux/tovin", kProgram, kProgram, 0755);
  s.offer("dbc/a.dbc", "a", "a");
  s.publish();

  s.play();
  EXPECT_EQ(s.child->wait(30s), 0) << s.child->stderrText();
  ASSERT_TRUE(waitFor([&] { return !s.starts().empty(); }, 10s)) << s.child->stderrText();
  EXPECT_EQ(s.starts(), std::vector<std::string>{s.installDir + " fd7=closed"});
  EXPECT_TRUE(s.fileRequests().empty());
  EXPECT_EQ(s.server.requests().size(), 1u) << "the manifest only";
}

TEST(PortablePackage, UpdatesAnOutdatedInstallThroughTheSelectionWindow) {
  PlayerScenario s;
  s.offer("linux/tovin", kProgram, kProgram, 0755);
  s.offer("dbc/a.dbc", "new a", "old a");
  s.publish();

  s.play();
  const auto window = s.windowTitled(kLauncherTitle);
  ASSERT_TRUE(window) << "no selection window; " << s.child->stderrText();
  EXPECT_EQ(window->width, 450);
  EXPECT_EQ(window->height, 300);
  Screenshot offered;
  ASSERT_TRUE(waitFor(
      [&] {
        offered = capture(s.display, *window);
        return tickedBoxes(offered).size() == 1 && bottomButtons(offered).size() == 2;
      },
      5s))
      << "one ticked category, Skip and Download";
  offered.save(screenshotDir() + "/portable_selection.ppm");
  EXPECT_TRUE(s.starts().empty()) << "nothing starts before the choice";

  // Tab past the box and Skip, Space on Download.
  runXTool(s.display, {"xdotool", "mousemove", "0", "0"});
  pressKeys(s.display, *window, {"Tab", "Tab", "Tab", "space"});
  ASSERT_TRUE(waitFor([&] { return !s.starts().empty(); }, 30s)) << s.child->stderrText();
  EXPECT_EQ(s.starts(), std::vector<std::string>{s.installDir + " fd7=closed"});
  EXPECT_EQ(readFile(s.installed("dbc/a.dbc")), "new a");
  EXPECT_EQ(s.fileRequests(), std::vector<std::string>{"/dbc/a.dbc"});
  EXPECT_EQ(s.child->wait(10s), 0);
}

// The statically built TLS stack trusts the system's CA files and folders of every
// distribution the launcher knows, and nothing of the build root's OpenSSL: its default
// file and hashed folder (/usr/lib/ssl) are where a player's OpenSSL 1.1 would look. An
// unrelated CA in the system bundle keeps the trust store from being empty, so that the
// handshake itself is what fails.
TEST(PortablePackage, TrustsTheSystemsCertificatesAndNoneOfTheBuildRoots) {
  struct Case {
    std::string trust;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"/etc/ssl/certs/ca-certificates.crt", true},  // Debian, Ubuntu
      {kFedoraBundle, true},                         // Fedora, RHEL
      {"/etc/ssl/cert.pem", true},                   // Arch, Alpine
      {"/etc/ssl/certs/test-ca.pem", true},          // a file of the certificate folder
      {"/usr/lib/ssl/cert.pem", false},
      {"/usr/lib/ssl/certs/HASH.0", false},  // named by the CA's subject hash
  };
  const TestCertificates unrelated({"localhost"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trust);
    PlayerScenario s;
    ::unlink((s.installDir + "/tovin").c_str());  // a failed check then shows its error
    s.offer("dbc/a.dbc", "a");
    s.publish();
    std::string trust = c.trust;
    if (size_t at = trust.find("HASH"); at != std::string::npos) {
      std::string hash =
          outputOf({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", s.server.caFile()});
      trust.replace(at, 4, hash.substr(0, hash.find('\n')));
    }
    s.play(trust, c.trusted ? "" : unrelated.caFile() + "=/etc/ssl/certs/ca-certificates.crt");
    const auto window = s.windowTitled(c.trusted ? kLauncherTitle : "Network Error");
    EXPECT_TRUE(window) << s.child->stderrText();
    EXPECT_EQ(s.server.requests().empty(), !c.trusted) << "a request after the handshake";
    if (window && !c.trusted) {
      std::this_thread::sleep_for(300ms);  // its first frame
      capture(s.display, *window)
          .save(screenshotDir() + "/portable_untrusted_" + std::to_string(&c - cases.data()) +
                ".ppm");
    }
  }
}

// A machine without OpenGL and fontconfig (a server, a bare container): the loader starts
// the launcher all the same, a current install's program starts, and a launcher that would
// need a window reports instead as it does without a display.
TEST(PortablePackage, RunsWithoutOpenGlAndFontconfig) {
  const std::string root = runRootWithoutGl();
  for (const char* library : {"libGL.so.1", "libfontconfig.so.1"}) {
    ASSERT_FALSE(std::filesystem::exists(root + "/usr/lib/x86_64-linux-gnu/" + library))
        << "the root still has " << library;
  }
  {
    SCOPED_TRACE("a current install");
    PlayerScenario s;
    s.root = root;
    s.offer("linux/tovin", kProgram, kProgram, 0755);
    s.publish();
    s.play();
    EXPECT_EQ(s.child->wait(30s), 0) << s.child->stderrText();
    ASSERT_TRUE(waitFor([&] { return !s.starts().empty(); }, 10s)) << s.child->stderrText();
    EXPECT_EQ(s.starts(), std::vector<std::string>{s.installDir + " fd7=closed"});
  }
  {
    SCOPED_TRACE("a server it does not trust");
    PlayerScenario s;
    s.root = root;
    ::unlink((s.installDir + "/tovin").c_str());
    s.offer("dbc/a.dbc", "a");
    s.publish();
    const TestCertificates unrelated({"localhost"});
    s.play("/usr/lib/ssl/cert.pem", unrelated.caFile() + "=" + kFedoraBundle);
    EXPECT_EQ(s.child->wait(30s), 0) << s.child->stderrText();
    EXPECT_NE(s.child->stderrText().find("its message: "), std::string::npos)
        << s.child->stderrText();
    EXPECT_TRUE(s.server.requests().empty());
  }
}

}  // namespace
}  // namespace tovin::test
