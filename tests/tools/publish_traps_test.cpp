// The publisher's traps: signing a release number launchers that installed the live one
// would refuse, a rollback that names one release twice, and a dry run that tells a site
// with a store the whole-file figure only.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace tovin::test {
namespace {

namespace fs = std::filesystem;

class PublishTrapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(site.path());
    writeFile(program / "tovin", "program", 0755);
    writeFile(program / "data/pack.bin", makeContent(600000, 1));
  }

  void publish(std::vector<std::string> options) {
    std::vector<std::string> args = {"publish", site.path(), program.path()};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome published = runTool(args);
    ASSERT_EQ(published.status, 0) << published.out << published.err;
  }

  TempDir site, program;
  const KeyPair keys = testKeyPair();
};

// A manifest of the site's releases is signed above the live release, or with its own
// number when it is the live manifest itself; where the tool cannot tell the live release,
// any number is signed as before.
TEST_F(PublishTrapsTest, SignRefusesANumberLaunchersOfTheLiveReleaseWouldRefuse) {
  publish({"--key", keys.privateFile});  // release 1, signed as 1
  writeFile(program / "tovin", "program 2", 0755);
  publish({"--key", keys.privateFile});  // release 2, signed as 2, live
  // A third release laid out by hand, as the manual steps do.
  const std::string third = site / "releases/3";
  fs::create_directories(third);
  writeFile(third + "/tovin", "program 3", 0755);
  ASSERT_EQ(runTool({"make", third, "-o", third + "/manifest-linux.json"}).status, 0);
  TempDir elsewhere;
  copyFile(third + "/manifest-linux.json", elsewhere / "manifest-linux.json", 0644);

  const std::string refused = "is below the live release 2 (";
  const struct {
    const char* name;
    std::string manifest;
    const char* sequence;
    int status;
    std::string err;  // found in standard error; empty: none
  } kCases[] = {
      {"below the live release", third + "/manifest-linux.json", "1", 1, refused},
      {"the live number for another manifest", third + "/manifest-linux.json", "2", 1,
       "is the number of the live release 2 ("},
      {"through SITE/current", site / "current/manifest-linux.json", "1", 1, refused},
      {"the live manifest signed again with its number", site / "current/manifest-linux.json", "2",
       0, ""},
      {"above the live release", third + "/manifest-linux.json", "3", 0, ""},
      {"a manifest of no site", elsewhere / "manifest-linux.json", "1", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string sigBefore = readFile(c.manifest + ".sig").value_or("");
    const Outcome signedIt =
        runTool({"sign", c.manifest, "--key", keys.privateFile, "--sequence", c.sequence});
    EXPECT_EQ(signedIt.status, c.status) << signedIt.err;
    if (c.status != 0) {
      EXPECT_NE(signedIt.err.find(c.err), std::string::npos) << signedIt.err;
      EXPECT_NE(signedIt.err.find("sign with --sequence 3 or higher"), std::string::npos);
      EXPECT_EQ(readFile(c.manifest + ".sig").value_or(""), sigBefore) << "left as it was";
    }
  }
}

// With --url, the live release is the one the update address serves; a server without a
// signature has no number to exceed, and one that cannot be reached is said as such.
TEST_F(PublishTrapsTest, SignAsksTheUpdateAddressForTheLiveNumber) {
  publish({"--key", keys.privateFile});
  writeFile(program / "tovin", "program 2", 0755);
  publish({"--key", keys.privateFile});  // live: release 2
  HttpsServer server;
  server.setRoot(site / "current");
  TempDir elsewhere;
  writeFile(elsewhere / "tovin", "program 3", 0755);
  const std::string manifest = elsewhere / "manifest-linux.json";
  ASSERT_EQ(runTool({"make", elsewhere.path(), "-o", manifest}).status, 0);
  const auto sign = [&](const char* sequence, const std::string& url) {
    Child child({TOVIN_MANIFEST_PATH, "sign", manifest, "--key", keys.privateFile, "--sequence",
                 sequence, "--url", url},
                environmentWith(withoutNetworkSettings(
                    {"SSL_CERT_FILE=" + server.caFile(), "SSL_CERT_DIR=/nonexistent"})));
    child.closeStdin();
    Outcome outcome;
    outcome.status = child.wait(std::chrono::seconds(60)).value_or(-1);
    outcome.err = child.stderrText();
    return outcome;
  };
  const Outcome low = sign("2", server.baseUrl());
  EXPECT_EQ(low.status, 1);
  EXPECT_NE(low.err.find("is the number of the live release 2 (" + server.baseUrl() +
                         "manifest-linux.json.sig)"),
            std::string::npos)
      << low.err;
  EXPECT_EQ(sign("3", server.baseUrl()).status, 0);
  fs::remove(site / "current/manifest-linux.json.sig");
  EXPECT_EQ(sign("1", server.baseUrl()).status, 0) << "an unsigned live release";
  const Outcome unreachable =
      sign("1", "https://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
  EXPECT_EQ(unreachable.status, 4) << unreachable.err;
}

TEST_F(PublishTrapsTest, ARollbackNamesTheReleaseItWasOn) {
  publish({});
  writeFile(program / "tovin", "program 2", 0755);
  publish({});
  const struct {
    const char* to;
    std::string line;
  } kCases[] = {
      {"1",
       "publish: 3/3 switched " + (site / "current") + " back to releases/1 (was releases/2)\n"},
      // The daily re-signing: a rollback to the live release switches nothing.
      {"1", "publish: 3/3 left " + (site / "current") + " at releases/1, the live release\n"},
      {"2",
       "publish: 3/3 switched " + (site / "current") + " back to releases/2 (was releases/1)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const Outcome rolled = runTool({"publish", site.path(), "--rollback", c.to});
    EXPECT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_NE(rolled.out.find(c.line), std::string::npos) << rolled.out;
    EXPECT_EQ(fs::read_symlink(site / "current").string(), std::string("releases/") + c.to);
  }
}

// What launchers built with the store will move: the chunks and indexes the store lacks,
// beside the whole files that other launchers fetch.
TEST_F(PublishTrapsTest, ADryRunOnASiteWithAStoreTellsWhatStoreLaunchersMove) {
  publish({"--store"});
  std::string pack = makeContent(600000, 1);
  pack.replace(300000, 68, std::string(68, 'x'));  // a small edit in the middle
  writeFile(program / "data/pack.bin", pack);
  const auto storeFiles = [&] {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(site / "store")) {
      n += entry.is_regular_file();
    }
    return n;
  };
  const size_t before = storeFiles();
  const Outcome dry = runTool({"publish", site.path(), program.path(), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  std::smatch figures;
  ASSERT_TRUE(std::regex_search(
      dry.out, figures,
      std::regex("publish:   launchers built with the store: ([0-9]+) new chunks? and 1 new "
                 "index, ([0-9.]+) KiB \\(compressed; " +
                 (site / "store") + " has the rest\\)\n")))
      << dry.out;
  EXPECT_GE(std::stoul(figures[1]), 1u);
  EXPECT_LE(std::stoul(figures[1]), 3u) << "an edit moves only the chunks around it";
  EXPECT_LT(std::stod(figures[2]), 600000 / 1024.0 / 2);
  EXPECT_NE(dry.out.find("publish: dry run: players of releases/1 would download 1 file, 585.9 "
                         "KiB without the store, " +
                         std::string(figures[2]) + " KiB with it; nothing was changed\n"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(storeFiles(), before) << "a dry run writes nothing to the store";

  // A site without a store says what it always said.
  TempDir plain;
  ASSERT_EQ(runTool({"publish", plain.path(), program.path()}).status, 0);
  const Outcome plainDry = runTool({"publish", plain.path(), program.path(), "--dry-run"});
  EXPECT_EQ(plainDry.out.find("launchers built with the store"), std::string::npos) << plainDry.out;
}

}  // namespace
}  // namespace tovin::test
