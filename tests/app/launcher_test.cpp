/*
 * Tests startUp's decisions with a Recorder that supplies fake StartUpSteps whose callbacks log
 * each call in order, while a real temporary folder decides whether the program exists. A table
 * covers fetch failure, nothing outdated and available updates, with the program present or
 * absent; separate tests cover a folder in place of the program, an unknown executable path and a
 * file occupying the install folder's name. Each test compares the exact call sequence and, where
 * one is shown, the error title and message.
 */
#include "app/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace tovin {
namespace {

using test::TempDir;

// Records which steps the flow took, with fake collaborators around a real folder.
struct Recorder {
  std::vector<std::string> calls;
  std::string errorTitle, errorMessage;
  UpdateSet shownUpdates;

  // Results are captured by value so every call returns the same values; the callbacks capture
  // this, so the Recorder must outlive startUp, as each test's local rec does.
  StartUpSteps steps(Result<std::string> exe, Result<Manifest> manifest, UpdateSet updates) {
    return {
        .executablePath = [=] { return exe; },
        .fetchManifest =
            [this, manifest](const std::string& installDir) {
              calls.push_back("fetch " + installDir);
              return manifest;
            },
        .categorizeFilesForUpdate =
            [this, updates](const Manifest&, const std::string& installDir) {
              calls.push_back("check " + installDir);
              return updates;
            },
        .releaseInstalled =
            [this](const std::string& installDir) { calls.push_back("installed " + installDir); },
        .launchProgram =
            [this](const std::string& installDir) { calls.push_back("launch " + installDir); },
        .showTerminalError =
            [this](const std::string& title, const Error& err) {
              calls.push_back("error");
              errorTitle = title;
              errorMessage = err.message();
            },
        .showSelection =
            [this](const UpdateSet& u, const std::string& installDir) {
              calls.push_back("select " + installDir);
              shownUpdates = u;
            },
    };
  }
};

TEST(StartUpTest, DecisionTable) {
  const Error fetchError("impossibile scaricare manifest-linux.json: Get \"x\": refused");
  const UpdateSet someUpdates = {{"DBC Files", {{"dbc/a.dbc", "00"}}}};
  struct Case {
    const char* name;
    bool programPresent;
    bool fetchFails;
    bool updates;
    std::vector<std::string> wantCalls;  // "$I" stands for the install folder
    const char* wantTitle;
    const char* wantMessage;
  };
  const Case kCases[] = {
      {"fetch fails, program present", true, true, false, {"fetch $I", "launch $I"}, "", ""},
      {"fetch fails, program absent",
       false,
       true,
       false,
       {"fetch $I", "error"},
       "Network Error",
       "unable to contact update server: impossibile scaricare manifest-linux.json: Get "
       "\"x\": refused"},
      {"nothing outdated, program present",
       true,
       false,
       false,
       {"fetch $I", "check $I", "installed $I", "launch $I"},
       "",
       ""},
      {"nothing outdated, program absent",
       false,
       false,
       false,
       {"fetch $I", "check $I", "installed $I", "launch $I"},
       "",
       ""},
      {"updates available", true, false, true, {"fetch $I", "check $I", "select $I"}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The install folder is "Tovin" beside the launcher: executable dir/app/launcher gives
    // dir/app/Tovin, the path each step is expected to receive.
    const std::string install = dir / "app/Tovin";
    // Mode 0755 makes the file executable; whether it exists decides between launching and showing
    // an error when the fetch fails.
    if (c.programPresent) test::writeFile(install + "/tovin", "x", 0755);
    Recorder rec;
    startUp(rec.steps(dir / "app/launcher",
                      c.fetchFails ? Result<Manifest>(fetchError) : Result<Manifest>(Manifest{}),
                      c.updates ? someUpdates : UpdateSet{}));
    std::vector<std::string> want;
    for (std::string call : c.wantCalls) {
      // Only the first "$I" in an entry is replaced; each expected entry holds at most one.
      if (auto at = call.find("$I"); at != std::string::npos) call.replace(at, 2, install);
      want.push_back(call);
    }
    EXPECT_EQ(rec.calls, want);
    EXPECT_EQ(rec.errorTitle, c.wantTitle);
    EXPECT_EQ(rec.errorMessage, c.wantMessage);
    // The shown set is compared only in the case where a selection is expected.
    if (c.updates) {
      EXPECT_EQ(rec.shownUpdates, someUpdates);
    }
    struct stat st;
    // Checked in every case, failures included: startUp leaves the install folder in place.
    EXPECT_EQ(::stat(install.c_str(), &st), 0) << "install folder created on every start";
  }
}

TEST(StartUpTest, AFolderInPlaceOfTheProgramCountsAsAbsent) {
  TempDir dir;
  ::mkdir((dir / "Tovin").c_str(), 0755);
  ::mkdir((dir / "Tovin/tovin").c_str(), 0755);
  Recorder rec;
  // The program path exists but is a directory, so a failed fetch shows the network error instead
  // of launching.
  startUp(rec.steps(dir / "launcher", Result<Manifest>(Error("down")), {}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"fetch " + (dir / "Tovin"), "error"}));
  EXPECT_EQ(rec.errorTitle, "Network Error");
}

TEST(StartUpTest, NoOwnPathShowsCriticalErrorAndTouchesNothing) {
  TempDir dir;
  Recorder rec;
  // With no executable path there is no install folder to pass on, so only the error callback
  // runs.
  startUp(rec.steps(Error("readlink /proc/self/exe: No such file or directory"), Manifest{}, {}));
  EXPECT_EQ(rec.calls, std::vector<std::string>{"error"});
  EXPECT_EQ(rec.errorTitle, "Critical Error");
  EXPECT_EQ(rec.errorMessage,
            "unable to determine the executable path: readlink /proc/self/exe: No such file "
            "or directory");
}

TEST(StartUpTest, AFileNamedTovinInTheWayIsNotReportedAtStart) {
  TempDir dir;
  test::writeFile(dir / "Tovin", "not a folder");
  Recorder rec;
  // A regular file where the install folder belongs still lets the flow run fetch, check,
  // installed and launch with no error shown.
  startUp(rec.steps(dir / "launcher", Manifest{}, {}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "fetch " + (dir / "Tovin"), "check " + (dir / "Tovin"),
                           "installed " + (dir / "Tovin"), "launch " + (dir / "Tovin")}));
}

}  // namespace
}  // namespace tovin
