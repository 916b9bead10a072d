#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace tovin {
namespace {

using test::TempDir;

bool hasEnv(const test::StandInRecord& r, const std::string& entry) {
  return std::find(r.env.begin(), r.env.end(), entry) != r.env.end();
}

size_t countKey(const test::StandInRecord& r, const std::string& key) {
  return std::count_if(r.env.begin(), r.env.end(),
                       [&](const std::string& e) { return e.starts_with(key + "="); });
}

// The launching process is a separate one that exits at once, with a duplicated
// variable, a stale PWD and an extra inherited descriptor in its environment.
TEST(LaunchProgramTest, StartsTheProgramAsSpecifiedAndItOutlivesTheLauncher) {
  TempDir dir;
  const std::string install = dir / "Tovin";
  test::copyFile(STAND_IN_PATH, install + "/tovin");
  const std::string record = dir / "record.log";

  std::vector<std::string> env =
      test::environmentWith({"TOVIN_STANDIN_RECORD=" + record, "TOVIN_STANDIN_SLEEP_MS=600",
                             "PWD=/somewhere/else", "TOVIN_DUP=first", "TOVIN_KEEP=kept"});
  env.push_back("TOVIN_DUP=second");  // the same variable twice: the last one counts
  test::Child launcher({CORE_PROBE_PATH, "launch", install}, env);
  ASSERT_EQ(launcher.wait(), 0);

  ASSERT_TRUE(test::waitFor([&] { return test::readStandInRecords(record).size() == 1; }));
  const auto r = test::readStandInRecords(record)[0];
  EXPECT_EQ(r.argv, std::vector<std::string>{install + "/tovin"});
  EXPECT_EQ(r.cwd, install);
  EXPECT_TRUE(hasEnv(r, "PWD=" + install));
  EXPECT_EQ(countKey(r, "PWD"), 1u);
  EXPECT_TRUE(hasEnv(r, "TOVIN_DUP=second"));
  EXPECT_EQ(countKey(r, "TOVIN_DUP"), 1u);
  EXPECT_TRUE(hasEnv(r, "TOVIN_KEEP=kept"));
  EXPECT_EQ(r.stdinState, "eof");
  EXPECT_EQ(r.streams.at(0), "/dev/null");
  EXPECT_EQ(r.streams.at(1), "/dev/null");
  EXPECT_EQ(r.streams.at(2), "/dev/null");
  EXPECT_EQ(r.fds, "0,1,2");

  // Still running after the launcher has gone.
  EXPECT_TRUE(test::waitFor(
      [&] { return test::readFile(record).value_or("").find("alive") != std::string::npos; }));
}

bool hasSignal(uint64_t set, int sig) {
  return (set >> (sig - 1)) & 1;
}

// Started under nohup (or a script that ignores SIGINT) with a signal blocked, the launcher
// hands exactly that on; what it changed in itself (see core_probe) is undone.
TEST(LaunchProgramTest, ProgramGetsTheSignalStateTheLauncherWasStartedWith) {
  TempDir dir;
  const std::string install = dir / "Tovin";
  test::copyFile(STAND_IN_PATH, install + "/tovin");
  const std::string record = dir / "record.log";

  struct sigaction ignore {
  }, oldHup, oldInt;
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &oldHup);
  ::sigaction(SIGINT, &ignore, &oldInt);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  std::optional<int> status;
  {
    test::Child launcher({CORE_PROBE_PATH, "launch", install},
                         test::environmentWith({"TOVIN_STANDIN_RECORD=" + record}));
    status = launcher.wait();
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ASSERT_EQ(status, 0);

  ASSERT_TRUE(test::waitFor([&] { return test::readStandInRecords(record).size() == 1; }));
  const auto r = test::readStandInRecords(record)[0];
  EXPECT_TRUE(hasSignal(r.sigIgnored, SIGHUP));
  EXPECT_TRUE(hasSignal(r.sigIgnored, SIGINT));
  EXPECT_FALSE(hasSignal(r.sigIgnored, SIGPIPE)) << "ignored by the launcher, not its parent";
  EXPECT_FALSE(hasSignal(r.sigIgnored, SIGTERM));
  EXPECT_TRUE(hasSignal(r.sigBlocked, SIGUSR2));
  EXPECT_FALSE(hasSignal(r.sigBlocked, SIGUSR1)) << "blocked by the launcher, not its parent";
}

TEST(LaunchProgramTest, InheritsNoOpenDescriptorEvenWithoutCloseOnExec) {
  TempDir dir;
  const std::string install = dir / "Tovin";
  test::copyFile(STAND_IN_PATH, install + "/tovin");
  const std::string record = dir / "record.log";
  ::setenv("TOVIN_STANDIN_RECORD", record.c_str(), 1);
  int leaked = ::dup(2);  // dup() does not set close-on-exec
  launchProgram(install);
  ::close(leaked);
  ::unsetenv("TOVIN_STANDIN_RECORD");
  ASSERT_TRUE(test::waitFor([&] { return test::readStandInRecords(record).size() == 1; }));
  EXPECT_EQ(test::readStandInRecords(record)[0].fds, "0,1,2");
}

// Whatever is in the program's place, nothing starts and nothing is said. Each file
// there, if a shell ran it, and the stand-in on PATH under the program's name, if the
// start searched for it, would record a start.
TEST(LaunchProgramTest, AbsentOrUnstartableProgramIsSilent) {
  const std::string recording = "echo \"started $0\" >> \"$TOVIN_STANDIN_RECORD\"\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& install)> setUp;
  };
  const Case kCases[] = {
      {"no install folder", [](const std::string& install) { ::rmdir(install.c_str()); }},
      {"no program", [](const std::string&) {}},
      {"folder in its place",
       [](const std::string& install) { ::mkdir((install + "/tovin").c_str(), 0755); }},
      {"not executable",
       [&](const std::string& install) {
         test::writeFile(install + "/tovin", "#!/bin/sh\n" + recording, 0644);
       }},
      {"not a program",
       [](const std::string& install) { test::writeFile(install + "/tovin", "garbage", 0755); }},
      {"commands without a #! line",
       [&](const std::string& install) { test::writeFile(install + "/tovin", recording, 0755); }},
  };
  // Every case starts in a folder of its own; all share one wait for a start to show.
  TempDir dir;
  const std::string record = dir / "record.log";
  test::copyFile(STAND_IN_PATH, dir / "bin/tovin");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const std::string install = dir / (std::to_string(i) + "/Tovin");
    ::mkdir((dir / std::to_string(i)).c_str(), 0755);
    ::mkdir(install.c_str(), 0755);
    kCases[i].setUp(install);
    test::Child launcher({CORE_PROBE_PATH, "launch", install},
                         test::environmentWith({"TOVIN_STANDIN_RECORD=" + record,
                                                "PATH=" + (dir / "bin") + ":/usr/bin:/bin"}));
    launcher.closeStdin();
    ASSERT_EQ(launcher.wait(), 0);
    EXPECT_EQ(launcher.stdoutText(), "");
    EXPECT_EQ(launcher.stderrText(), "");
  }
  // A start would be recorded within this time (the first test shows it is).
  EXPECT_FALSE(test::waitFor([&] { return test::readFile(record).has_value(); },
                             std::chrono::milliseconds(500)))
      << test::readFile(record).value_or("");
}

}  // namespace
}  // namespace tovin
