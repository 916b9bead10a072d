// The real launcher, started without a display against the tests' server on its fixed
// port: a start that finds nothing to update, and the sweep of a killed download's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "release/file_entry.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::body;
using test::Child;
using test::HttpsServer;
using test::listDir;
using test::makeContent;
using test::readFile;
using test::Route;
using test::sha256Hex;
using test::TempDir;
using test::writeFile;

constexpr std::string_view kTempPrefix = ".tovin-download-";

std::vector<std::string> tempFilesIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : listDir(folder)) {
    if (name.starts_with(kTempPrefix)) found.push_back(folder + "/" + name);
  }
  return found;
}

// Which descriptor of process `pid` is open on `path`, if any.
std::optional<int> descriptorOn(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    if (std::filesystem::read_symlink(e.path(), ec) == path) {
      return std::atoi(e.path().filename().c_str());
    }
  }
  return std::nullopt;
}

bool closeOnExec(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string flags;
      info >> flags;
      return (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0;
    }
  }
  return false;
}

// The real launcher, built for the fixed test port, in a launcher folder of its own
// whose install holds the stand-in program; the server's manifest lists it.
class LauncherOnFixedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    test::copyFile(LAUNCHER_E2E_PATH, dir_ / "launcher", 0755);
    test::copyFile(STAND_IN_PATH, install("tovin"), 0755);
    program_ = *readFile(install("tovin"));
  }

  std::string install(const std::string& relative) const { return dir_ / ("Tovin/" + relative); }

  void serveManifest(const Manifest& manifest) {
    std::string json = "[";
    for (const FileEntry& e : manifest) {
      // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about temporaries
      // joined to literals here, a false positive that stops -Werror builds.
      if (json.size() > 1) json += ',';
      json += "{\"path\":\"";
      json += e.Path;
      json += "\",\"hash\":\"";
      json += e.Hash;
      json += "\"}";
    }
    server_.setRoute("/manifest-linux.json", body(json + "]"));
  }

  // Runs the launcher to its end, with no display to open a window on.
  void startLauncher() {
    Child launcher({dir_ / "launcher"}, test::environmentWith(test::withoutNetworkSettings(
                                            {"SSL_CERT_FILE=" + server_.caFile(), "DISPLAY",
                                             "TOVIN_STANDIN_RECORD=" + (dir_ / "started.log")})));
    launcher.closeStdin();
    ASSERT_EQ(launcher.wait(), 0) << launcher.stderrText();
  }

  size_t programStarts() const { return test::readStandInRecords(dir_ / "started.log").size(); }

  HttpsServer server_{TOVIN_TEST_PORT};
  TempDir dir_;
  std::string program_;
};

TEST_F(LauncherOnFixedPort, AllFilesCurrentStartsTheProgramWithoutAWindow) {
  writeFile(install("dbc/a.dbc"), "a");
  serveManifest({{"tovin", sha256Hex(program_)}, {"dbc/a.dbc", sha256Hex("a")}});
  startLauncher();
  EXPECT_TRUE(test::waitFor([&] { return programStarts() == 1; }));
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target, "/manifest-linux.json");
}

// A download killed part-way leaves the old copy in place; its temporary file survives
// a start while the download still runs, and goes at the first start after it died.
TEST_F(LauncherOnFixedPort, KilledDownloadLeavesOldCopyAndTheNextStartSweepsIt) {
  const std::string content = makeContent(8 * 1024 * 1024, 4);
  Route stalled = body(content);
  stalled.stallAfter = 1024 * 1024;  // send a part, then keep the connection silent
  server_.setRoute("/dbc/big.dbc", stalled);
  const std::string folder = install("dbc"), local = folder + "/big.dbc";
  writeFile(local, "old copy", 0644);
  // The old copy is what the manifest lists, so each start finds nothing to update.
  serveManifest({{"tovin", sha256Hex(program_)}, {"dbc/big.dbc", sha256Hex("old copy")}});

  Child probe(
      {DOWNLOAD_PROBE_PATH, local, server_.baseUrl(), "dbc/big.dbc", sha256Hex(content)},
      test::environmentWith(test::withoutNetworkSettings({"SSL_CERT_FILE=" + server_.caFile()})));
  std::vector<std::string> temps;
  ASSERT_TRUE(test::waitFor([&] {
    temps = tempFilesIn(folder);
    return temps.size() == 1 && std::filesystem::file_size(temps[0]) >= 512 * 1024;
  })) << "the download never got going";

  // Opened close-on-exec, so a program the launcher starts never inherits it.
  std::optional<int> fd = descriptorOn(probe.pid(), temps[0]);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(closeOnExec(probe.pid(), *fd));

  startLauncher();
  EXPECT_EQ(tempFilesIn(folder), temps) << "a live download's file was taken";

  ::kill(probe.pid(), SIGKILL);
  ASSERT_EQ(probe.wait(), 128 + SIGKILL);
  EXPECT_EQ(readFile(local), "old copy");
  EXPECT_EQ(tempFilesIn(folder), temps);

  startLauncher();
  EXPECT_EQ(listDir(folder), std::vector<std::string>{"big.dbc"});
  EXPECT_EQ(readFile(local), "old copy");
  EXPECT_TRUE(test::waitFor([&] { return programStarts() == 2; }));
}

}  // namespace
}  // namespace tovin
