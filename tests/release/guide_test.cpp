// The publishing guide, followed literally: its command blocks run as written, in order,
// from a copy of the source folder, against nginx run as the guide runs it for a try on
// one's own machine, with an update address that has a path; the launcher they build, with
// the signing key they make and the chunk store, then brings a stale install up to date
// from the next signed release through the store, and follows the rollback to the first;
// the site's chunk store is served for ever-lasting caching, verified with every release
// and pruned; the release pipeline then publishes through a staging site.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/signing.h"
#include "support/store_support.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace tovin::test {
namespace {

namespace fs = std::filesystem;

// A fenced block of the guide. `tag` is the word after the language in its info string:
// "settings" for the publisher's values, "build" for the launcher's build, "system" for
// an install into the system's nginx, "user" for nginx run as oneself instead, "next" for
// the next release, "rollback" for the way back, "prune" for the clean-up, "ci" for the
// release pipeline; empty for the rest.
struct Block {
  std::string tag;
  std::string text;
};

// The guide's shell blocks in order; other blocks (```text) are illustrations.
std::vector<Block> shellBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream lines(markdown);
  std::string line;
  std::optional<Block> open;
  bool inOther = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("```")) {
      if (open) {
        blocks.push_back(*open);
        open.reset();
      } else if (inOther) {
        inOther = false;
      } else if (line == "```sh" || line.starts_with("```sh ")) {
        open = Block{line.size() > 6 ? line.substr(6) : "", ""};
      } else {
        inOther = true;
      }
      continue;
    }
    if (open) open->text += line + "\n";
  }
  EXPECT_FALSE(open || inOther) << "a block is never closed";
  return blocks;
}

// Runs `script` with bash from `dir`, stopping at the first failing command, with `home`
// as the home folder that the guide's '~' names.
void runScript(const std::string& dir, const std::string& script, const std::string& home,
               std::chrono::minutes timeout) {
  Child bash({"/bin/bash", "-c", "set -euo pipefail -x\ncd \"$0\"\n" + script, dir},
             environmentWith(withoutNetworkSettings(
                 {"HOME=" + home, "SSL_CERT_FILE=" + home + "/tovin-test-ca/ca.pem"})));
  bash.closeStdin();
  const std::optional<int> status = bash.wait(timeout);
  ASSERT_EQ(status, 0) << script << "\n--- output:\n"
                       << bash.stdoutText() << "\n--- errors:\n"
                       << bash.stderrText();
}

void copySourceTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename();
    // Build folders and the repository itself are not part of what a publisher checks out.
    if (name.starts_with("build") || name == ".git" || name == "dist") continue;
    fs::copy(entry.path(), to / name, fs::copy_options::recursive);
  }
}

TEST(GuideTest, TheGuidesCommandsPublishAReleaseThatUpdatesAStaleInstall) {
  const std::optional<std::string> guide = readFile(SOURCE_DIR "/docs/publishing.md");
  ASSERT_TRUE(guide);
  const std::vector<Block> blocks = shellBlocks(*guide);
  std::vector<std::string> tags;
  for (const Block& b : blocks) {
    if (!b.tag.empty()) tags.push_back(b.tag);
  }
  ASSERT_EQ(tags, (std::vector<std::string>{"settings", "build", "system", "user", "next",
                                            "rollback", "prune", "system", "user", "ci"}))
      << "the test knows these blocks; tell it about any other";
  // Every signature the guide makes can be told from an older release's and ages out.
  for (const Block& b : blocks) {
    std::istringstream commands(b.text);
    for (std::string line; std::getline(commands, line);) {
      const bool signs = line.find("tovin-manifest sign ") != std::string::npos;
      if (!signs && (line.find("tovin-manifest publish ") == std::string::npos ||
                     line.find(" --key ") == std::string::npos)) {
        continue;
      }
      if (signs) {
        EXPECT_NE(line.find(" --sequence "), std::string::npos) << line;
      }
      EXPECT_NE(line.find(" --expires "), std::string::npos) << line;
    }
  }

  TempDir work;
  const std::string source = work / "source";
  copySourceTree(SOURCE_DIR, source);
  // scripts/package keeps a build folder per source tree in its build root, for the next
  // run; this copy has none.
  struct PackageBuildCleanup {
    std::string source;
    ~PackageBuildCleanup() {
      Child rm({"/bin/bash", "-c",
                "rm -rf \"${TOVIN_CACHE:-/var/cache/tovin}\"/*/var/tmp/tovin-package-$(printf %s "
                "\"$0\" | sha256sum | cut -c1-12){,.lock}",
                source});
      rm.wait();
    }
  } cleanup{source};
  // The guide makes its test CA and runs nginx below the home folder.
  const std::string home = work.path();
  const std::string ca = work / "tovin-test-ca";
  const std::string state = work / "tovin-nginx";
  struct NginxStop {
    std::string pidFile;
    ~NginxStop() {
      Child stop({"/bin/sh", "-c", "[ ! -e \"$0\" ] || kill \"$(cat \"$0\")\"", pidFile});
      stop.wait();
    }
  } nginxStop{state + "/nginx.pid"};

  // The program, version 1: "tovin" starts the stand-in by another way than version 2's,
  // so that each release brings a program of its own.
  const std::string program = work / "mygame/dist";
  writeFile(program + "/tovin", "#!/bin/sh\nexec '" STAND_IN_PATH "' \"$@\"\n", 0755);
  writeFile(program + "/dbc/spells.dbc", std::string(200000, '1'));
  writeFile(program + "/resources/strings.txt", "strings v1\n");
  writeFile(program + "/workspace/settings.cfg", "volume=1\n");
  writeFile(program + "/lib/libgame.so", std::string(100000, 'L'));
  writeFile(program + "/README.txt", "unchanged\n");

  // Step 0 with this machine's values: every name the guide sets, and only those.
  const std::string port = std::to_string(TOVIN_TEST_PORT);
  const int stagingPort = TOVIN_TEST_PORT + 1;
  const std::map<std::string, std::string> values = {
      {"UPDATE_URL", "https://localhost:" + port + "/mygame/"},
      {"SERVER_NAME", "localhost"},
      {"LISTEN", "127.0.0.1:" + port},
      {"URL_PATH", "/mygame/"},
      {"CERT", ca + "/server.pem"},
      {"KEY", ca + "/server.key"},
      {"PROGRAM", program},
      {"SITE", work / "srv/mygame"},
      {"KEYS", work / "keys"},
      {"STAGING_URL", "https://localhost:" + std::to_string(stagingPort) + "/mygame/"},
      {"STAGING_LISTEN", "127.0.0.1:" + std::to_string(stagingPort)},
      {"STAGING_SITE", work / "srv/mygame-staging"},
  };
  std::set<std::string> named;
  std::istringstream settingLines(blocks[0].text);
  for (std::string line; std::getline(settingLines, line);) {
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << "not an assignment: " << line;
    named.insert(line.substr(0, eq));
  }
  std::set<std::string> known;
  std::string settings;
  for (const auto& [name, value] : values) {
    known.insert(name);
    settings += name + "='" + value + "'\n";
  }
  ASSERT_EQ(named, known);

  // Everything up to nginx run as oneself, as one shell session (the blocks for the
  // system's nginx left out); then the first release, the next, the rollback, the prune,
  // the staging site and the pipeline, each as the test needs them apart.
  std::string beforeServer = settings, firstRelease = settings, nextRelease = settings,
              rollback = settings, prune = settings, staging = settings, pipeline = settings;
  std::string* part = &beforeServer;
  int users = 0;
  for (const Block& b : blocks) {
    if (b.tag == "settings" || b.tag == "system") continue;
    if (b.tag == "next") part = &nextRelease;
    if (b.tag == "rollback") part = &rollback;
    if (b.tag == "ci") part = &pipeline;
    if (b.tag.empty() && part == &prune) part = &staging;
    if (b.tag == "prune") part = &prune;
    *part += b.text;
    if (b.tag == "user" && ++users == 1) part = &firstRelease;
  }
  ASSERT_FALSE(loopbackPortAccepts(TOVIN_TEST_PORT)) << "port " << port << " is taken";
  ASSERT_FALSE(loopbackPortAccepts(stagingPort)) << "port " << stagingPort << " is taken";
  // The build root is made before this test starts; packaging in it still takes minutes
  // on a loaded machine.
  runScript(source, beforeServer, home, std::chrono::minutes(30));

  const std::string site = source + "/mygame-nginx.conf";
  const std::string siteText = readFile(site).value_or("");
  ASSERT_NE(siteText.find("location = /mygame/manifest-linux.json"), std::string::npos) << siteText;
  ASSERT_EQ(siteText.find('@'), std::string::npos) << "a value is left to fill in:\n" << siteText;
  ASSERT_TRUE(waitFor([] { return loopbackPortAccepts(TOVIN_TEST_PORT); }))
      << readFile(state + "/nginx.log").value_or("") << readFile(state + "/error.log").value_or("");

  const std::map<std::string, std::string> version1 = {
      {"tovin", readFile(program + "/tovin").value()},
      {"dbc/spells.dbc", readFile(program + "/dbc/spells.dbc").value()},
      {"resources/strings.txt", readFile(program + "/resources/strings.txt").value()},
      {"lib/libgame.so", readFile(program + "/lib/libgame.so").value()},
  };
  runScript(source, firstRelease, home, std::chrono::minutes(2));

  // The manifest below the address's path is the one location no cache may keep.
  Child headers({"/usr/bin/curl", "-sS", "--fail", "-D", "-", "-o", "/dev/null", "--cacert",
                 ca + "/ca.pem", values.at("UPDATE_URL") + "manifest-linux.json"});
  ASSERT_EQ(headers.wait(), 0) << headers.stderrText();
  EXPECT_NE(headers.stdoutText().find("cache-control: no-store"), std::string::npos)
      << headers.stdoutText();
  // The store, which the first publish started: kept for ever by any cache.
  Child stored({"/usr/bin/curl", "-sS", "--fail", "-D", "-", "-o", "/dev/null", "--cacert",
                ca + "/ca.pem",
                values.at("UPDATE_URL") + "store/v1/index/" + sha256Hex(version1.at("tovin"))});
  ASSERT_EQ(stored.wait(), 0) << stored.stderrText();
  EXPECT_NE(stored.stdoutText().find("cache-control: public, max-age=31536000, immutable"),
            std::string::npos)
      << stored.stdoutText();

  // Version 2: a changed program, table, resource and library; the rest as it was.
  copyFile(STAND_IN_PATH, program + "/tovin");
  writeFile(program + "/dbc/spells.dbc", std::string(200000, '2'));
  writeFile(program + "/resources/strings.txt", "strings v2\n");
  writeFile(program + "/lib/libgame.so", std::string(100000, 'M'));
  runScript(source, nextRelease, home, std::chrono::minutes(2));

  // The shipped folder from step 4 holds a stale install of version 1; after the rollback,
  // one of version 2. Four categories are offered each time; Tab walks their boxes and
  // Skip to Download.
  XDisplay display;
  const std::string install = source + "/MyGame/Tovin";
  const std::string record = work / "started.log";
  auto update = [&] {
    Child launcher({source + "/MyGame/launcher"}, display.env({"SSL_CERT_FILE=" + ca + "/ca.pem",
                                                               "TOVIN_STANDIN_RECORD=" + record}));
    auto window = waitForWindow(display, "Tovin Launcher", launcher.pid());
    ASSERT_TRUE(window) << launcher.stderrText();
    pressKeys(display, *window, {"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    ASSERT_EQ(launcher.wait(std::chrono::seconds(60)), 0) << launcher.stderrText();
  };
  update();
  for (const char* path : {"tovin", "dbc/spells.dbc", "resources/strings.txt",
                           "workspace/settings.cfg", "lib/libgame.so", "README.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readFile(install + "/" + path), readFile(program + "/" + path));
  }
  ASSERT_TRUE(waitFor([&] { return readStandInRecords(record).size() == 1; }));
  EXPECT_EQ(readStandInRecords(record)[0].cwd, install);
  // The second release published is the second numbered: no older one is taken now.
  EXPECT_EQ(readFile(install + "/.tovin-release"), "2\n");

  runScript(source, rollback, home, std::chrono::minutes(2));
  update();
  for (const auto& [path, content] : version1) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readFile(install + "/" + path), content);
  }
  ASSERT_TRUE(waitFor([&] { return readStandInRecords(record).size() == 2; }));
  EXPECT_EQ(readStandInRecords(record)[1].cwd, install);
  // The rollback brings version 1 back as a newer release, which launchers take.
  EXPECT_EQ(readFile(install + "/.tovin-release"), "3\n");
  // Both releases are kept, and so is everything of theirs in the store.
  runScript(source, prune, home, std::chrono::minutes(1));
  EXPECT_EQ(listDir(values.at("SITE") + "/releases"), (std::vector<std::string>{"1", "2"}));

  // Every request was below the address's path, and found, but for the launcher's asking
  // for a file's content as one chunk where the store holds it as several.
  std::set<std::string> fileChunks;
  for (const auto& [path, content] : version1) {
    fileChunks.insert("GET /mygame" + chunkTarget(sha256Hex(content)) + " ");
    fileChunks.insert("GET /mygame" + chunkTarget(sha256Hex(*readFile(program + "/" + path))) +
                      " ");
  }
  std::istringstream log(readFile(state + "/access.log").value_or(""));
  int requests = 0, signatures = 0, indexes = 0, chunks = 0;
  for (std::string line; std::getline(log, line);) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.starts_with("GET /mygame/")) << line;
    const bool probe = fileChunks.contains(line.substr(0, line.find(" HTTP/")) + " ");
    EXPECT_TRUE(line.find(" HTTP/2.0 200 ") != std::string::npos ||
                (probe && line.find(" HTTP/2.0 404 ") != std::string::npos));
    signatures += line.starts_with("GET /mygame/manifest-linux.json.sig ");
    if (line.starts_with("GET /mygame/store/v1/index/")) {
      ++indexes;
    } else if (line.starts_with("GET /mygame/store/v1/chunks/")) {
      ++chunks;
    } else {
      ++requests;
    }
  }
  // Three publishes verify as a launcher with the key (the manifest and its signature,
  // both again for how they are served, six files), the headers' look, and two updates
  // (the manifest and its signature: the launcher, built with the store, fetched every
  // file through it and none by its path).
  EXPECT_EQ(signatures, 3 * 2 + 2 * 1);
  EXPECT_EQ(requests, 3 * 10 + 1 + 2 * 2);
  // In the store: each verification fetched the six files' indexes and every chunk of
  // them (one at least per file; version 2's program has several), the store's look one
  // index, and the launcher the four changed files' chunks (or indexes) both times.
  EXPECT_GE(indexes, 3 * 6 + 1);
  EXPECT_GE(chunks, 3 * 6 + 2 * 4);

  // The release pipeline, through a staging site served beside the live one: the next
  // release, with the store on both sites.
  runScript(source, staging, home, std::chrono::minutes(1));
  ASSERT_TRUE(waitFor([&] { return loopbackPortAccepts(stagingPort); }))
      << readFile(state + "/nginx.log").value_or("") << readFile(state + "/error.log").value_or("");
  ASSERT_TRUE(waitFor([] { return loopbackPortAccepts(TOVIN_TEST_PORT); }));
  runScript(source, pipeline, home, std::chrono::minutes(20));
  EXPECT_EQ(fs::read_symlink(values.at("STAGING_SITE") + "/current"), "releases/1");
  EXPECT_TRUE(fs::is_directory(values.at("STAGING_SITE") + "/store"));
  EXPECT_EQ(fs::read_symlink(values.at("SITE") + "/current"), "releases/3");
  EXPECT_EQ(readFile(values.at("SITE") + "/current/dbc/spells.dbc"),
            readFile(program + "/dbc/spells.dbc"));
  EXPECT_EQ(fileMode(values.at("KEYS") + "/private-key.pem"), 0600u);
}

}  // namespace
}  // namespace tovin::test
