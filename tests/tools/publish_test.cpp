// `tovin-manifest publish` on a real site folder served by the tests' HTTPS server
// through the link SITE/current, as nginx serves it (with the site's chunk store below the
// address): one site lives through a first release, a dry run, the next release with the
// store, releases that fail, a rollback and a prune that collects the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace tovin::test {
namespace {

namespace fs = std::filesystem;

// Every path below `dir`, with each link's target, for "nothing changed".
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    std::string path = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) path += " -> " + fs::read_symlink(entry.path()).string();
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string liveName(const std::string& site) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(site + "/current", ec);
  return ec ? "" : target.string();
}

TEST(PublishTest, OneSiteFromTheFirstReleaseToARollbackAndAPrune) {
  TempDir work;
  const std::string site = work / "site";
  const std::string program = work / "dist";
  fs::create_directories(site);
  HttpsServer server;
  server.setRoot(site + "/current");
  const HeaderList noStore = {{"Cache-Control", "no-store"}};
  server.setRootHeaders("manifest-linux.json", noStore);
  server.setRootHeaders("manifest-linux.json.sig", noStore);
  const std::string store = site + "/store";
  server.setMount("/store/", store);
  const std::string url = server.baseUrl();
  const KeyPair keys = testKeyPair();
  const std::vector<std::string> signing = {program, "--key", keys.privateFile, "--expires", "30",
                                            "--url", url};
  std::vector<std::string> withStore = signing;
  withStore.push_back("--store");

  writeFile(program + "/tovin", "program v1", 0755);
  writeFile(program + "/dbc/spells.dbc", std::string(3000, '1'));
  writeFile(program + "/resources/strings.txt", "strings v1\n");
  writeFile(program + "/README.txt", "unchanged\n");

  const struct Step {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;  // after "publish SITE"
    int status;
    std::vector<std::string> lines;  // each found in standard output or error
    std::string live;                // where SITE/current points afterwards
    bool changesNothing = false;
  } steps[] = {
      {"first release, signed and verified",
       [] {},
       {program, "--key", keys.privateFile, "--expires", "30", "--url", url},
       0,
       {"publish: 1/6 copied " + program + " into " + site + "/releases/1: 4 files copied\n",
        "publish: 4/6 signed it with " + keys.privateFile + "\n",
        "publish: 5/6 switched " + site + "/current to releases/1\n",
        // The site's first signed release is release 1.
        "signature: a launcher built with these keys accepts the manifest, release 1; expires ",
        "verified: all 4 files match the manifest", "store: none at \"" + url + "store/v1/\"",
        "publish: 6/6 verified " + url + " as launchers built with the signing key will\n"},
       "releases/1"},
      {"dry run of the next release",
       [&] {
         writeFile(program + "/dbc/spells.dbc", std::string(3000, '2'));
         writeFile(program + "/dbc/items.dbc", "new table");
         ::unlink((program + "/resources/strings.txt").c_str());
       },
       {program, "--dry-run", "--key", keys.privateFile, "--url", url},
       0,
       {"publish: dry run: what players of releases/1 would download\n"
        "publish:   DBC Files: 2 files, 3009 bytes\n"
        "publish:   new: \"dbc/items.dbc\"\n"
        "publish:   removed: \"resources/strings.txt\" (players keep their copy)\n"
        "publish: dry run: players of releases/1 would download 2 files, 3009 bytes; nothing "
        "was changed\n"},
       "releases/1",
       true},
      {"next release, starting the store: unchanged files shared with the live one",
       [&] { writeFile(program + "/README.txt", "release 2 only\n"); },
       withStore,
       0,
       {"publish: 1/6 copied " + program + " into " + site +
            "/releases/2: 3 files copied, 1 file shared with releases/1 (hard links)\n",
        "publish: 2/6 made " + site + "/releases/2/manifest-linux.json and added the release " +
            "to the store " + store + "\n",
        "store verified: the indexes of 4 files and their 4 chunks at \"" + url + "store/v1/\"",
        "publish: 5/6 switched " + site + "/current to releases/2 (was releases/1)\n",
        "publish: live: releases/2\n"},
       "releases/2"},
      {"a release without its program fails before anything is copied",
       [&] { ::unlink((program + "/tovin").c_str()); },
       signing,
       1,
       {"has no \"tovin\" at its top",
        "tovin-manifest: publish failed at the start: " + program +
            " is no release (above); the live release is still releases/2\n"},
       "releases/2",
       true},
      {"a server that lost no-store: verified live, then switched back",
       [&] {
         writeFile(program + "/tovin", "program v3", 0755);
         writeFile(program + "/README.txt", "release 3\n");
         server.setRootHeaders("manifest-linux.json", {});
       },
       signing,
       3,  // verify's "did not verify", through publish
       // A site with a store keeps it current unasked.
       {"publish: 2/6 made " + site + "/releases/3/manifest-linux.json and added the release " +
            "to the store " + store + "\n",
        "\"manifest-linux.json\": served without \"Cache-Control: no-store\"",
        "tovin-manifest: publish failed at step 6 of 6 (verify " + url +
            "): the lines above say why; switched back: the live release is releases/2 "
            "again\n"},
       "releases/2"},
      {"a store that cannot be written: fails before the switch",
       [&] {
         server.setRootHeaders("manifest-linux.json", noStore);
         writeFile(program + "/tovin", "program v4", 0755);
         fs::rename(store + "/v1/chunks", site + "/chunks.away");
         writeFile(store + "/v1/chunks", "not a folder");
       },
       signing,
       1,
       {"tovin-manifest: publish failed at step 2 of 6 (make the manifest and add it to the "
        "store): the lines above say why; the live release is still releases/2\n"},
       "releases/2"},
      {"rollback to the first release, published before the store: added to it, signed again",
       [&] {
         fs::remove(store + "/v1/chunks");
         fs::rename(site + "/chunks.away", store + "/v1/chunks");
       },
       {"--rollback", "1", "--key", keys.privateFile, "--expires", "1", "--url", url},
       0,
       {"publish: 1/4 checked " + site + "/releases/1/manifest-linux.json against " + site +
            "/releases/1; in the store " + store + " (3 new chunks, ",
        "store verified: the indexes of 4 files and their 4 chunks at \"" + url + "store/v1/\"",
        "publish: 2/4 signed it again with " + keys.privateFile + "\n",
        // Newer than any release the site has signed (the third was switched back), so
        // launchers that installed release 2 take it.
        "signature: a launcher built with these keys accepts the manifest, release 4; ",
        "publish: 3/4 switched " + site + "/current back to releases/1 (was releases/2)\n",
        "publish: 4/4 verified " + url + "\n"},
       "releases/1"},
      {"rollback to a release that never was",
       [] {},
       {"--rollback", "9", "--url", url},
       1,
       {"tovin-manifest: publish failed at the start: there is no release " + site +
        "/releases/9 with a manifest; the live release is still releases/1\n"},
       "releases/1",
       true},
      {"prune: the last release with a manifest, the live one and a newer failed publish's "
       "folder stay, and what they use in the store; an older failed publish's folder goes",
       [&] { writeFile(site + "/releases/0/tovin", "a copy whose manifest was never made"); },
       {"--prune", "1"},
       0,
       {"publish: removed releases/0\n", "publish: removed releases/2\n",
        "publish: pruned 2 releases; kept 1, 3, 4 (live: 1)\n",
        "publish: collected the store " + store + ": what only removed releases used is gone\n"},
       "releases/1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.prepare();
    const std::vector<std::string> before = tree(site);
    std::vector<std::string> argv = {TOVIN_MANIFEST_PATH, "publish", site};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    Child child(argv, environmentWith(withoutNetworkSettings(
                          {"SSL_CERT_FILE=" + server.caFile(), "SSL_CERT_DIR=/nonexistent"})));
    child.closeStdin();
    const int status = child.wait(std::chrono::seconds(60)).value_or(-1);
    const std::string output = child.stdoutText() + child.stderrText();
    EXPECT_EQ(status, step.status) << output;
    for (const std::string& line : step.lines) {
      EXPECT_NE(output.find(line), std::string::npos) << line << "\n--- in:\n" << output;
    }
    EXPECT_EQ(liveName(site), step.live);
    if (step.changesNothing) {
      EXPECT_EQ(tree(site), before);
    }
  }

  // The rollback's fresh signature is what a launcher built with the key accepts now.
  Outcome checked =
      runToEnd({TOVIN_MANIFEST_PATH, "check", site + "/releases/1/manifest-linux.json", "--key",
                keys.publicFile, "--against", site + "/releases/1"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // A day from the rollback's second: within that second the check still says "1 day".
  EXPECT_TRUE(checked.out.find(", in 24 hours\n") != std::string::npos ||
              checked.out.find(", in 1 day\n") != std::string::npos)
      << checked.out;
  // The failed publish's folder (no manifest) is the newest: it does not count among the
  // releases kept, and nothing of it is in the store.
  EXPECT_EQ(listDir(site + "/releases"), (std::vector<std::string>{"1", "3", "4"}));
  // The store holds what the kept releases use, and only that: the live release verifies
  // through it, and the pruned release's own files are gone from it.
  Child verify({TOVIN_MANIFEST_PATH, "verify", url},
               environmentWith(withoutNetworkSettings(
                   {"SSL_CERT_FILE=" + server.caFile(), "SSL_CERT_DIR=/nonexistent"})));
  verify.closeStdin();
  EXPECT_EQ(verify.wait(std::chrono::seconds(60)), 0) << verify.stderrText();
  EXPECT_NE(verify.stdoutText().find("store verified: the indexes of 4 files"), std::string::npos)
      << verify.stdoutText();
  EXPECT_FALSE(fs::exists(store + "/v1/index/" + sha256Hex("release 2 only\n")));
  for (const char* kept :
       {"program v1", "unchanged\n", "strings v1\n", "release 3\n", "program v3"}) {
    EXPECT_TRUE(fs::exists(store + "/v1/index/" + sha256Hex(kept))) << kept;
  }
}

TEST(PublishTest, WrongUsageIsRefusedBeforeTheSiteIsTouched) {
  TempDir site;
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "publish takes the site and the release folder"},
      {{"--rollback", "1", "--prune", "2"}, "--rollback and --prune do not go together"},
      {{"--rollback", "../1"}, "--rollback ../1 is refused: a release name starts with"},
      {{"dist", "--name", "a/b"}, "--name a/b is refused: a release name holds only"},
      {{"--prune", "0"}, "--prune takes a number of releases to keep, from 1"},
      {{"--prune", "2", "--store"}, "--prune takes no other option"},
      {{"dist", "--expires", "30"}, "--expires goes with --key"},
      {{"dist", "--url", "https://a.example/game"}, "it does not end in '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    std::vector<std::string> argv = {TOVIN_MANIFEST_PATH, "publish", site.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome refused = runToEnd(argv);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(c.problem), std::string::npos) << refused.err;
    EXPECT_EQ(listDir(site.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tovin::test
