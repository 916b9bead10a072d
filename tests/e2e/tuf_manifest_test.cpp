// The launcher built as a client of The Update Framework, against the real HTTPS test
// server serving repositories that @tufjs/models writes at test time with the keys the
// launcher's built-in root names: a release the metadata vouches for updates, a root
// rotation is followed, and whatever the metadata does not vouch for, or does not arrive
// in time, is refused like an unreachable server: the installed program starts. The
// launchers built without that root never ask for any of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "e2e/scenario.h"
#include "support/signing.h"
#include "support/tuf_repository.h"

namespace tovin::test {
namespace {

using namespace std::chrono_literals;

const auto kDeadline = std::chrono::milliseconds(TEST_MANIFEST_DEADLINE_MS);
const std::string kKeptFolder = ".tovin-tuf";

// A scenario for the TUF launcher, with one file to update ("dbc/a.dbc", its old copy
// installed) and repositories written with the launcher's keys.
struct TufScenario {
  explicit TufScenario(const std::string& launcher = LAUNCHER_E2E_TUF_PATH) : s(launcher) {
    s.offer("dbc/a.dbc", "new a", "old a");
    s.publish();
  }

  // Writes a repository: the launcher's version 1, the scenario's manifest as its target
  // (product tovin-tests) and a release of it, then `commands`, which serve one or more
  // states of it ("serve NAME"); the first state served is live.
  void write(const std::vector<std::string>& commands) {
    std::vector<std::string> all = {
        "init keys=" TEST_TUF_KEYS " product=tovin-tests",
        "targetfile manifest-linux.json " + s.releaseDir + "/manifest-linux.json", "publish"};
    all.insert(all.end(), commands.begin(), commands.end());
    writeTufRepository(repo.path(), all);
    for (const std::string& command : commands) {
      if (command.starts_with("serve ")) {
        serve(command.substr(6));
        break;
      }
    }
  }
  // Puts the state written as `name` live under /tuf/.
  void serve(const std::string& name) {
    s.server.setMount("/tuf/", repo / (name + "/metadata"));
    s.server.setMount("/tuf/targets/", repo / (name + "/targets"));
  }
  // The served file of the scenario's manifest, as a target, in the state `name`.
  std::string manifestTarget(const std::string& name) const {
    const std::string manifest = readFile(s.releaseDir + "/manifest-linux.json").value();
    return repo / (name + "/targets/" + sha256Hex(manifest) + ".manifest-linux.json");
  }
  std::vector<std::string> tufRequests() {
    std::vector<std::string> out;
    for (const std::string& target : s.fileRequests()) {
      if (target.starts_with("/tuf/")) out.push_back(target);
    }
    return out;
  }

  Scenario s;
  TempDir repo;
};

std::string hashedName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

TEST(TufManifest, AReleaseTheMetadataVouchesForUpdatesAndTheNextStartFetchesLess) {
  TufScenario t;
  t.write({"serve live"});
  const std::string target = "/tuf/targets/" + hashedName(t.manifestTarget("live"));
  t.s.start();
  ASSERT_EQ(tickedBoxes(t.s.shotWhen("tuf_selection",
                                     [](const Screenshot& shot) {
                                       return tickedBoxes(shot).size() == 1 &&
                                              bottomButtons(shot).size() == 2;
                                     }))
                .size(),
            1u);
  // Focus runs box, Skip, Download.
  t.s.type({"Tab", "Tab", "Tab", "space"});
  ASSERT_TRUE(waitFor([&] { return t.s.programStarts().size() == 1; }));
  EXPECT_EQ(t.s.launcher().wait(10s), 0);
  EXPECT_EQ(readFile(t.s.installed("dbc/a.dbc")), "new a");
  EXPECT_EQ(
      t.s.fileRequests(),
      (std::vector<std::string>{"/tuf/2.root.json", "/tuf/timestamp.json", "/tuf/2.snapshot.json",
                                "/tuf/2.targets.json", target, "/dbc/a.dbc"}));
  // The kept metadata, beside the release's files and never offered by the check.
  EXPECT_EQ(listDir(t.s.installDir), (std::vector<std::string>{kKeptFolder, "dbc", "tovin"}));
  EXPECT_EQ(
      listDir(t.s.installed(kKeptFolder)),
      (std::vector<std::string>{"root.json", "snapshot.json", "targets.json", "timestamp.json"}));

  // Current: the program starts at once; snapshot and targets are the kept ones.
  t.s.server.clearRequests();
  EXPECT_EQ(t.s.launch().wait(20s), 0) << t.s.launcher().stderrText();
  EXPECT_TRUE(waitFor([&] { return t.s.programStarts().size() == 2; }));
  EXPECT_EQ(t.s.fileRequests(),
            (std::vector<std::string>{"/tuf/2.root.json", "/tuf/timestamp.json", target}));
}

// The launchers built without a root never ask for TUF metadata, even where it is served.
TEST(TufManifest, TheOtherBuildsNeverAskForIt) {
  const struct {
    const char* name;
    std::string launcher;
  } cases[] = {
      {"the default build", LAUNCHER_E2E_PATH},
      {"the signed build", LAUNCHER_E2E_SIGNED_PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TufScenario t(c.launcher);
    t.write({"serve live"});
    EXPECT_EQ(t.s.launch({"DISPLAY", "WAYLAND_DISPLAY"}).wait(20s), 0);
    EXPECT_FALSE(t.s.server.requests().empty());
    EXPECT_EQ(t.tufRequests(), std::vector<std::string>{});
  }
}

// Root rotations are followed, version by version: new online keys, then new root keys.
// Once the targets key has been rotated out, a release signed with it is refused.
TEST(TufManifest, ARootRotationIsFollowedAndTheRotatedKeyRefused) {
  TufScenario t;
  t.write({"keep targets leaked", "rotate targets", "root", "rotate root", "root", "publish",
           "serve live", "signwith targets leaked", "publish", "serve thief"});
  t.s.start();
  t.s.type({"Tab", "Tab", "Tab", "space"});
  ASSERT_TRUE(waitFor([&] { return t.s.programStarts().size() == 1; }));
  EXPECT_EQ(t.s.launcher().wait(10s), 0);
  EXPECT_EQ(readFile(t.s.installed("dbc/a.dbc")), "new a");
  const std::vector<std::string> requests = t.tufRequests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 3),
            (std::vector<std::string>{"/tuf/2.root.json", "/tuf/3.root.json", "/tuf/4.root.json"}));
  EXPECT_NE(readFile(t.s.installed(kKeptFolder + "/root.json")).value().find("\"version\": 3"),
            std::string::npos);

  t.serve("thief");
  writeFile(t.s.installed("dbc/a.dbc"), "old a");
  ASSERT_EQ(::unlink(t.s.installed("tovin").c_str()), 0);
  EXPECT_EQ(t.s.launch({"DISPLAY", "WAYLAND_DISPLAY"}).wait(20s), 0);
  EXPECT_NE(t.s.launcher().stderrText().find(
                "impossibile verificare manifest-linux.json: targets metadata is signed by 0 of "
                "the 1 keys it needs"),
            std::string::npos)
      << t.s.launcher().stderrText();
  EXPECT_EQ(readFile(t.s.installed("dbc/a.dbc")), "old a");
}

TEST(TufManifest, WhatTheMetadataDoesNotVouchForIsRefusedLikeAnUnreachableServer) {
  const struct {
    const char* name;
    std::vector<std::string> commands;         // after the release; the first state served is live
    std::function<void(TufScenario&)> change;  // after writing
    std::string cause;                         // how the cause begins, after "impossibile "
  } cases[] = {
      {"the manifest changed after signing, its length the same",
       {"serve live"},
       [](TufScenario& t) {
         const std::string file = t.manifestTarget("live");
         std::string bytes = readFile(file).value();
         bytes.back() = ' ';
         writeFile(file, bytes);
       },
       "verificare manifest-linux.json: the target manifest-linux.json does not match its "
       "sha256 hash"},
      {"a manifest longer than its target's length",
       {"serve live"},
       [](TufScenario& t) {
         const std::string file = t.manifestTarget("live");
         writeFile(file, readFile(file).value() + " ");
       },
       "verificare manifest-linux.json: the target manifest-linux.json has more than the "},
      {"the manifest target not served",
       {"serve live"},
       [](TufScenario& t) { ::unlink(t.manifestTarget("live").c_str()); },
       "scaricare manifest-linux.json: il server ha risposto con codice: 404"},
      {"a frozen repository: the timestamp expired",
       {"expire timestamp on", "publish timestamp", "serve live"},
       {},
       "verificare manifest-linux.json: timestamp metadata version 3 expired on "
       "2001-01-01T00:00:00Z"},
      {"a rollback to an older timestamp than the one kept",
       {"serve live", "publish", "serve newer"},
       [](TufScenario& t) {
         writeFile(t.s.installed(kKeptFolder + "/timestamp.json"),
                   readFile(t.repo / "newer/metadata/timestamp.json").value());
       },
       "verificare manifest-linux.json: timestamp metadata version 2 is older than version 3 "
       "trusted here"},
      {"a timestamp past its cap, though signed",
       {"pad timestamp.json 20000", "serve live"},
       {},
       "verificare manifest-linux.json: timestamp.json: more than 16384 bytes"},
      {"another product's manifest",
       {"targetfile manifest-linux.json /dev/null product=othergame", "publish", "serve live"},
       {},
       "verificare manifest-linux.json: the target manifest-linux.json is for product "
       "othergame, not tovin-tests"},
      {"targets signed by a key the root does not name",
       {"rotate targets", "publish", "serve live"},
       {},
       "verificare manifest-linux.json: targets metadata is signed by 0 of the 1 keys it needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TufScenario t;
    t.write(c.commands);
    if (c.change) c.change(t);

    // The program is installed: it starts, in less than the deadline, and nothing else is
    // fetched.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t.s.launch().wait(20s), 0) << t.s.launcher().stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
    EXPECT_TRUE(waitFor([&] { return t.s.programStarts().size() == 1; }));
    EXPECT_EQ(t.s.fileRequests(), t.tufRequests());
    EXPECT_EQ(readFile(t.s.installed("dbc/a.dbc")), "old a");

    // Nothing installed: the "Network Error" message, which without a display goes to
    // standard error.
    ASSERT_EQ(::unlink(t.s.installed("tovin").c_str()), 0);
    EXPECT_EQ(t.s.launch({"DISPLAY", "WAYLAND_DISPLAY"}).wait(20s), 0);
    const std::string expected =
        "its message: unable to contact update server: impossibile " + c.cause;
    EXPECT_NE(t.s.launcher().stderrText().find(expected), std::string::npos)
        << t.s.launcher().stderrText();
    EXPECT_EQ(t.s.programStarts().size(), 1u);
  }
}

// A server that drips the metadata or the manifest, or sends it without end: the launcher
// gives up at its deadline, or at once when the length listed is passed, and starts the
// installed program.
TEST(TufManifest, ADripOrAnEndlessBodyCostsAtMostTheDeadline) {
  const std::string blanks(16 << 20, ' ');
  const struct {
    const char* name;
    std::string path;  // "manifest" for the manifest target's
    std::function<Route(const std::string& file)> route;
    bool atDeadline;  // else well before it
  } cases[] = {
      {"the manifest, a few bytes a second", "manifest",
       [](const std::string& file) {
         Route r;
         r.bodyFile = file;
         r.bytesPerSecond = 4;
         return r;
       },
       true},
      {"the timestamp, a few bytes a second", "/tuf/timestamp.json",
       [](const std::string& file) {
         Route r;
         r.bodyFile = file;
         r.bytesPerSecond = 20;
         return r;
       },
       true},
      {"the manifest followed by endless blanks, above the speed floor", "manifest",
       [&](const std::string& file) {
         Route r;
         r.body = readFile(file).value() + blanks;
         r.bytesPerSecond = 20 * 1024;
         return r;
       },
       false},
      {"a gzip bomb in place of the manifest", "manifest",
       [&](const std::string& file) {
         Route r;
         r.body = readFile(file).value() + blanks;
         r.gzipAs = "gzip";
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TufScenario t;
    t.write({"serve live"});
    const std::string file =
        c.path == "manifest" ? t.manifestTarget("live") : t.repo / "live/metadata/timestamp.json";
    const std::string path = c.path == "manifest" ? "/tuf/targets/" + hashedName(file) : c.path;
    t.s.server.setRoute(path, c.route(file));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t.s.launch().wait(kDeadline + 20s), 0) << "still waiting for the body";
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.atDeadline) {
      EXPECT_GE(took, kDeadline);
    } else {
      EXPECT_LT(took, kDeadline);
    }
    EXPECT_TRUE(waitFor([&] { return t.s.programStarts().size() == 1; }));
    EXPECT_EQ(readFile(t.s.installed("dbc/a.dbc")), "old a");
    EXPECT_EQ(t.s.fileRequests(), t.tufRequests());
  }
}

}  // namespace
}  // namespace tovin::test
