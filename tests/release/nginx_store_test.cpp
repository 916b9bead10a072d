// A release published with its chunk store (tovin-manifest make --store), served by the
// sample nginx configuration, and the real launcher of each build bringing a stale install
// up to date from it: what nginx was asked for, what a forged chunk does, and a download
// killed part-way then resumed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/https_server.h"
#include "support/store_support.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace tovin::test {
namespace {

using namespace std::chrono_literals;

// A release folder, its store beside it, an install of an older release, and nginx serving
// the two with the sample configuration.
struct StoreSite {
  TempDir dir;
  const std::string release = dir / "release";
  const std::string store = dir / "store";
  const std::string launcherDir = dir / "game";
  const std::string install = launcherDir + "/Tovin";
  const TestCertificates certs{{"127.0.0.1", "localhost"}};
  std::unique_ptr<Child> nginx;
  std::string nginxState;

  void publish(const std::vector<std::pair<std::string, std::string>>& files) {
    writeFile(release + "/tovin", *readFile(STAND_IN_PATH), 0755);
    for (const auto& [path, content] : files) writeFile(release + "/" + path, content);
    outputOf({TOVIN_MANIFEST_PATH, "make", release, "-o", release + "/manifest-linux.json",
              "--store", store});
    writeFile(install + "/tovin", *readFile(STAND_IN_PATH), 0755);
  }

  // Each call starts nginx afresh, with a log of its own; `rate` slows every response.
  void serve(const std::string& rate = "") {
    nginx.reset();
    EXPECT_TRUE(waitFor([] { return !loopbackPortAccepts(TOVIN_TEST_PORT); }))
        << "port " << TOVIN_TEST_PORT << " is taken";
    nginxState = dir / ("nginx" + std::to_string(++serves));
    nginx = std::make_unique<Child>(std::vector<std::string>{
        SCRIPTS_DIR "/serve-release", release, std::to_string(TOVIN_TEST_PORT), certs.certFile(),
        certs.keyFile(), nginxState, rate, "/", store});
    EXPECT_TRUE(waitFor([] { return loopbackPortAccepts(TOVIN_TEST_PORT); }))
        << nginx->stderrText();
  }

  // What nginx answered, one "target status" per request, sorted; every request must have
  // come over HTTP/2.
  std::vector<std::string> requests() const {
    std::istringstream lines(readFile(nginxState + "/access.log").value_or(""));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string method, target, protocol, status;
      words >> method >> target >> protocol >> status;
      EXPECT_EQ(method + " " + protocol, "GET HTTP/2.0") << line;
      seen.push_back(target + " " + status);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  std::unique_ptr<Child> startLauncher(const XDisplay& display, const std::string& build) {
    copyFile(build, launcherDir + "/launcher");
    return std::make_unique<Child>(
        std::vector<std::string>{launcherDir + "/launcher"},
        display.env(withoutNetworkSettings(
            {"SSL_CERT_FILE=" + certs.caFile(), "TOVIN_STANDIN_RECORD=" + (dir / "started.log")})));
  }

  // The selection window's Download, with `boxes` category boxes before it.
  static XWindow pressDownload(const XDisplay& display, Child& launcher, int boxes) {
    std::optional<XWindow> window = waitForWindow(display, "Tovin Launcher", launcher.pid());
    if (!window) throw std::runtime_error("no window: " + launcher.stderrText());
    std::vector<std::string> keys(static_cast<size_t>(boxes) + 2, "Tab");
    keys.push_back("space");
    pressKeys(display, *window, keys);
    return *window;
  }

 private:
  int serves = 0;
};

std::string storeTarget(const std::string& target, int status) {
  return target + " " + std::to_string(status);
}

// The chunks of `content` that none of `local` holds, as request targets.
std::set<std::string> missingChunks(const std::string& content,
                                    const std::vector<std::string>& local) {
  std::set<std::string> had;
  for (const std::string& file : local) {
    for (const std::string& name : chunkNames(file)) had.insert(name);
  }
  std::set<std::string> targets;
  for (const std::string& name : chunkNames(content)) {
    if (!had.contains(name)) targets.insert(chunkTarget(name));
  }
  return targets;
}

std::string digestOfContent(const std::string& content) {
  const std::string target = indexTarget(content);
  return target.substr(target.rfind('/') + 1);
}

// A 1 MiB pack and its next version with 100 KB rewritten in the middle.
std::pair<std::string, std::string> packVersions() {
  std::string old = makeContent(1 << 20, 3), current = old;
  const std::string patch = makeContent(100000, 4);
  current.replace(500000, patch.size(), patch);
  return {old, current};
}

// One stale install, updated by each build: the store build asks only for the indexes and
// the chunks that neither the old copies nor the files found current hold (a file the new
// release renamed is not read under its old name, which no entry vouches for), a small
// file as its one chunk, and a file whose index is gone as a whole; the default build asks
// for the changed files whole, one after another, and never for the store.
TEST(NginxStoreTest, EachBuildAsksOnlyForWhatTheInstallLacks) {
  const auto [oldPack, pack] = packVersions();
  const std::string renamed = makeContent(400000, 7);
  const std::string small = "a small file\n";
  const std::string unstored = makeContent(300000, 5);

  struct Case {
    const char* build;
    bool store;
  };
  for (const Case& c : {Case{LAUNCHER_E2E_STORE_PATH, true}, Case{LAUNCHER_E2E_PATH, false}}) {
    SCOPED_TRACE(c.store ? "store build" : "default build");
    XDisplay display;
    StoreSite site;
    site.publish({{"data/game.pak", pack},
                  {"data/renamed.pak", renamed},
                  {"data/small.txt", small},
                  {"data/unstored.bin", unstored},
                  {"README.txt", "current\n"}});
    // Published without its index, as by an older tool: only its chunks are there.
    ASSERT_EQ(::unlink((site.store + "/v1/index/" + digestOfContent(unstored)).c_str()), 0);
    writeFile(site.install + "/data/game.pak", oldPack);
    writeFile(site.install + "/legacy/renamed.pak", renamed);
    writeFile(site.install + "/data/unstored.bin", "old");
    writeFile(site.install + "/README.txt", "current\n");
    site.serve();
    if (HasFailure()) return;

    auto launcher = site.startLauncher(display, c.build);
    StoreSite::pressDownload(display, *launcher, 1);
    ASSERT_EQ(launcher->wait(60s), 0) << launcher->stderrText();
    EXPECT_EQ(readFile(site.install + "/data/game.pak"), pack);
    EXPECT_EQ(readFile(site.install + "/data/renamed.pak"), renamed);
    EXPECT_EQ(readFile(site.install + "/data/small.txt"), small);
    EXPECT_EQ(readFile(site.install + "/data/unstored.bin"), unstored);
    EXPECT_EQ(listDir(site.install + "/data"),
              (std::vector<std::string>{"game.pak", "renamed.pak", "small.txt", "unstored.bin"}));
    EXPECT_EQ(readStandInRecords(site.dir / "started.log").size(), 1u);

    std::vector<std::string> expected = {"/manifest-linux.json 200"};
    if (c.store) {
      const std::vector<std::string> sources = {*readFile(STAND_IN_PATH), oldPack, "old",
                                                "current\n"};
      const std::set<std::string> chunks = missingChunks(pack, sources);
      ASSERT_FALSE(chunks.empty());
      ASSERT_LT(chunks.size(), chunkNames(pack).size() / 2);
      for (const std::string& target : chunks) expected.push_back(storeTarget(target, 200));
      expected.push_back(storeTarget(indexTarget(pack), 200));
      // Without an old copy at its place the file could be one chunk, named as the file:
      // asked for first, not found, then its index, and its chunks.
      for (const std::string& target : missingChunks(renamed, sources)) {
        expected.push_back(storeTarget(target, 200));
      }
      expected.push_back(storeTarget(chunkTarget(digestOfContent(renamed)), 404));
      expected.push_back(storeTarget(indexTarget(renamed), 200));
      expected.push_back(storeTarget(chunkTarget(digestOfContent(small)), 200));
      expected.push_back(storeTarget(chunkTarget(digestOfContent(unstored)), 404));
      expected.push_back(storeTarget(indexTarget(unstored), 404));
      expected.push_back("/data/unstored.bin 200");
    } else {
      for (const char* path :
           {"/data/game.pak", "/data/renamed.pak", "/data/small.txt", "/data/unstored.bin"}) {
        expected.push_back(std::string(path) + " 200");
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(site.requests(), expected);
  }
}

int brightness(Rgb p) {
  return p.r + p.g + p.b;
}

// A chunk file holding another chunk of the same file: it decodes, to bytes that are not
// what its name says. The launcher shows the error dialog and installs nothing.
TEST(NginxStoreTest, AChunkThatIsNotWhatItsNameSaysIsRefused) {
  const auto [oldPack, pack] = packVersions();
  XDisplay display;
  StoreSite site;
  site.publish({{"data/game.pak", pack}});
  writeFile(site.install + "/data/game.pak", oldPack);
  const std::set<std::string> missing = missingChunks(pack, {oldPack});
  ASSERT_GE(missing.size(), 2u);
  const std::string forged =
      site.store + "/" + missing.begin()->substr(std::string("/store/").size());
  const std::string other =
      site.store + "/" + std::next(missing.begin())->substr(std::string("/store/").size());
  writeFile(forged, *readFile(other));
  site.serve();
  if (HasFailure()) return;

  auto launcher = site.startLauncher(display, LAUNCHER_E2E_STORE_PATH);
  std::optional<XWindow> window = waitForWindow(display, "Tovin Launcher", launcher->pid());
  ASSERT_TRUE(window) << launcher->stderrText();
  int selection = 0;
  ASSERT_TRUE(waitFor([&] {
    return (selection = brightness(capture(display, *window).at(1, 1))) > 0;
  })) << "the selection window is never drawn";
  StoreSite::pressDownload(display, *launcher, 1);
  // The dialog dims the window behind it.
  Screenshot shot;
  EXPECT_TRUE(waitFor(
      [&] {
        shot = capture(display, *window);
        return brightness(shot.at(1, 1)) < selection;
      },
      30s))
      << "no error dialog";
  shot.save(screenshotDir() + "/nginx_store_chunk_refused.ppm");
  EXPECT_EQ(readFile(site.install + "/data/game.pak"), oldPack);
  for (const std::string& name : listDir(site.install + "/data")) {
    EXPECT_TRUE(name == "game.pak" || name.starts_with(".tovin-partial-")) << name;
  }
  // The installed program still starts, as after any failed update.
  EXPECT_TRUE(waitFor([&] { return readStandInRecords(site.dir / "started.log").size() == 1; }));
  // pressKeys waits for the pointer to reach the window's corner, where it already is.
  runXTool(display, {"xdotool", "mousemove", "0", "0"});
  pressKeys(display, *window, {"Tab", "space"});
  EXPECT_EQ(launcher->wait(10s), 0) << launcher->stderrText();
}

// Killed while its chunks arrive, the launcher leaves what it verified in the partial
// download; the next start asks for the index and exactly the chunks it does not hold.
TEST(NginxStoreTest, KilledMidFileTheNextStartFetchesOnlyWhatWasMissing) {
  const std::string content = makeContent(4 << 20, 6);
  const std::vector<std::string> chunks = chunksOf(content);
  const std::vector<std::string> names = chunkNames(content);
  ASSERT_GT(chunks.size(), 40u) << "more chunks than requests in flight";
  XDisplay display;
  StoreSite site;
  site.publish({{"data/big.pak", content}});
  writeFile(site.install + "/data/big.pak", "old");
  // Each chunk takes seconds: the first ones are in place long before the last arrive.
  site.serve("16k");
  if (HasFailure()) return;

  const std::string data = site.install + "/data";
  auto partial = [&]() -> std::string {
    for (const std::string& name : listDir(data)) {
      if (name.starts_with(".tovin-partial-")) return readFile(data + "/" + name).value_or("");
    }
    return "";
  };
  // The chunks the partial download holds at their places: it is as long as what was
  // written.
  auto held = [&] {
    const std::string bytes = partial();
    std::set<size_t> have;
    size_t offset = 0;
    for (size_t i = 0; i < chunks.size(); offset += chunks[i].size(), ++i) {
      if (offset + chunks[i].size() <= bytes.size() &&
          bytes.compare(offset, chunks[i].size(), chunks[i]) == 0) {
        have.insert(i);
      }
    }
    return have;
  };
  auto launcher = site.startLauncher(display, LAUNCHER_E2E_STORE_PATH);
  StoreSite::pressDownload(display, *launcher, 1);
  ASSERT_TRUE(waitFor([&] { return !held().empty(); }, 120s)) << launcher->stderrText();
  ::kill(launcher->pid(), SIGKILL);
  launcher->wait(10s);
  const std::set<size_t> have = held();
  ASSERT_LT(have.size(), chunks.size()) << "killed after the file was whole";
  EXPECT_EQ(readFile(data + "/big.pak"), "old");

  site.serve();
  if (HasFailure()) return;
  launcher = site.startLauncher(display, LAUNCHER_E2E_STORE_PATH);
  StoreSite::pressDownload(display, *launcher, 1);
  ASSERT_EQ(launcher->wait(60s), 0) << launcher->stderrText();
  EXPECT_EQ(readFile(data + "/big.pak"), content);
  EXPECT_EQ(listDir(data), std::vector<std::string>{"big.pak"});

  std::vector<std::string> expected = {"/manifest-linux.json 200",
                                       storeTarget(indexTarget(content), 200)};
  std::set<std::string> wanted;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!have.contains(i)) wanted.insert(chunkTarget(names[i]));
  }
  for (const std::string& target : wanted) expected.push_back(storeTarget(target, 200));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(site.requests(), expected);
}

}  // namespace
}  // namespace tovin::test
