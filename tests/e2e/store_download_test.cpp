// The launcher built with the store option, end to end: what it fetches of a stale
// install, a chunk that is not what its name says, a file the store does not hold, and a
// download killed part-way then resumed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "e2e/scenario.h"
#include "support/store_support.h"

namespace tovin::test {
namespace {

using namespace std::chrono_literals;

// Tab through the one category box and Skip, Space on Download.
void pressDownload(Scenario& s) {
  s.type({"Tab", "Tab", "Tab", "space"});
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The chunk targets of `content` that `old` does not hold.
std::vector<std::string> missingChunkTargets(const std::string& content, const std::string& old) {
  const std::vector<std::string> had = chunkNames(old);
  std::set<std::string> targets;
  for (const std::string& name : chunkNames(content)) {
    if (std::find(had.begin(), had.end(), name) == had.end()) targets.insert(chunkTarget(name));
  }
  return {targets.begin(), targets.end()};
}

// A 1 MiB pack file and its next version with 100 KB rewritten in the middle.
struct Pack {
  std::string old = makeContent(1 << 20, 3);
  std::string current = [this] {
    std::string c = old;
    const std::string patch = makeContent(100000, 4);
    c.replace(500000, patch.size(), patch);
    return c;
  }();
};

TEST(StoreDownload, StaleInstallFetchesOnlyTheMissingChunksAndFallsBackWithoutAnIndex) {
  Scenario s(LAUNCHER_E2E_STORE_PATH);
  const Pack pack;
  const std::string small = "a small file\n";
  const std::string unstored = makeContent(300000, 5);
  s.offer("data/game.pak", pack.current, pack.old);
  s.offer("data/small.txt", small);
  s.offer("data/unstored.bin", unstored, "old");
  s.publish();
  storeFile(s.releaseDir, "data/game.pak");
  storeFile(s.releaseDir, "data/small.txt");

  s.start();
  pressDownload(s);
  ASSERT_EQ(s.launcher().wait(60s), 0) << s.launcher().stderrText();
  EXPECT_EQ(readFile(s.installed("data/game.pak")), pack.current);
  EXPECT_EQ(readFile(s.installed("data/small.txt")), small);
  EXPECT_EQ(readFile(s.installed("data/unstored.bin")), unstored);
  EXPECT_EQ(s.programStarts().size(), 1u);
  EXPECT_EQ(listDir(s.installDir + "/data"),
            (std::vector<std::string>{"game.pak", "small.txt", "unstored.bin"}));

  // The pack: its index and the chunks the old copy lacks. The small file: its one chunk,
  // named by the file's own digest. The file outside the store: that chunk and the index
  // are not found, and the file comes whole.
  std::vector<std::string> expected = missingChunkTargets(pack.current, pack.old);
  ASSERT_LT(expected.size(), chunkNames(pack.current).size() / 2);
  expected.push_back(indexTarget(pack.current));
  expected.push_back(chunkTarget(chunkNames(small)[0]));
  const std::string unstoredHash =
      indexTarget(unstored).substr(indexTarget(unstored).rfind('/') + 1);
  expected.push_back(chunkTarget(unstoredHash));
  expected.push_back(indexTarget(unstored));
  expected.push_back("/data/unstored.bin");
  EXPECT_EQ(sorted(s.fileRequests()), sorted(expected));
}

// Chunks come from the old copies and from the files the check found current, never from
// a file no entry vouches for: which of a player's own file's chunks an index lists shows
// nothing by the requests.
TEST(StoreDownload, ChunksComeOnlyFromFilesTheManifestVouchesFor) {
  Scenario s(LAUNCHER_E2E_STORE_PATH);
  const std::string shared = makeContent(1 << 20, 7), secret = makeContent(1 << 20, 8);
  s.offer("data/current.pak", shared, shared);  // current: not offered
  s.offer("data/copy.pak", shared, "old");
  s.offer("data/guess.pak", secret, "old");
  s.publish();
  storeFile(s.releaseDir, "data/copy.pak");
  storeFile(s.releaseDir, "data/guess.pak");
  writeFile(s.installDir + "/saves/private.dat", secret, 0600);

  s.start();
  pressDownload(s);
  ASSERT_EQ(s.launcher().wait(60s), 0) << s.launcher().stderrText();
  EXPECT_TRUE(readFile(s.installed("data/copy.pak")) == shared);
  EXPECT_TRUE(readFile(s.installed("data/guess.pak")) == secret);
  // Each file first asks for itself as one chunk (an old copy of 3 bytes says it may be
  // one), then for its index; the copy finds every chunk in the current file.
  std::vector<std::string> expected = missingChunkTargets(secret, "");
  for (const std::string& content : {shared, secret}) {
    expected.push_back(
        chunkTarget(indexTarget(content).substr(indexTarget(content).rfind('/') + 1)));
    expected.push_back(indexTarget(content));
  }
  EXPECT_EQ(sorted(s.fileRequests()), sorted(expected));
}

int brightness(Rgb p) {
  return p.r + p.g + p.b;
}

TEST(StoreDownload, AChunkThatIsNotWhatItsNameSaysIsRefused) {
  Scenario s(LAUNCHER_E2E_STORE_PATH);
  const Pack pack;
  s.offer("data/game.pak", pack.current, pack.old);
  s.publish();
  storeFile(s.releaseDir, "data/game.pak");
  // A well-formed chunk of other bytes under the name of one the launcher must fetch.
  const std::string wrong = missingChunkTargets(pack.current, pack.old).front();
  Route forged;
  forged.bodyFile = s.releaseDir + "/forged";
  // The frame of another chunk of the same file: it decodes, to the wrong bytes.
  for (const std::string& target : missingChunkTargets(pack.current, pack.old)) {
    if (target != wrong) {
      writeFile(forged.bodyFile, *readFile(s.releaseDir + target));
      break;
    }
  }
  s.server.setRoute(wrong, forged);

  s.start();
  const Rgb selection = s.shotWhen("store_selection", [](const Screenshot& shot) {
                           return tickedBoxes(shot).size() == 1;
                         }).at(1, 1);
  pressDownload(s);
  ASSERT_TRUE(waitFor([&] { return s.programStarts().size() == 1; }, 30s));
  const Screenshot failed = s.shotWhen("store_chunk_refused", [&](const Screenshot& shot) {
    return brightness(shot.at(1, 1)) < brightness(selection);
  });
  EXPECT_LT(brightness(failed.at(1, 1)), brightness(selection)) << "the error dialog shows";
  EXPECT_EQ(readFile(s.installed("data/game.pak")), pack.old);
  s.type({"Tab", "space"});
  EXPECT_EQ(s.launcher().wait(10s), 0);
}

// The partial download beside the pack, if there is one.
std::optional<std::string> partialOf(const Scenario& s) {
  for (const std::string& name : listDir(s.installDir + "/data")) {
    if (name.starts_with(".tovin-partial-")) return s.installDir + "/data/" + name;
  }
  return std::nullopt;
}

TEST(StoreDownload, KilledMidFileTheNextStartFetchesOnlyWhatWasMissing) {
  Scenario s(LAUNCHER_E2E_STORE_PATH);
  const std::string content = makeContent(2 << 20, 6);
  s.offer("data/big.pak", content, "old");
  s.publish();
  const std::vector<std::string> names = storeFile(s.releaseDir, "data/big.pak");
  const std::vector<std::string> chunks = chunksOf(content);
  ASSERT_GE(chunks.size(), 8u);
  // The first two chunks never come in the first run.
  std::set<std::string> held = {chunkTarget(names[0]), chunkTarget(names[1])};
  for (const std::string& target : held) {
    Route stalled;
    stalled.bodyFile = s.releaseDir + target;
    stalled.delayMs = 120000;
    s.server.setRoute(target, stalled);
  }

  s.start();
  pressDownload(s);
  // Everything else arrives and is written: the partial file holds it at its place.
  ASSERT_TRUE(waitFor(
      [&] {
        auto partial = partialOf(s);
        if (!partial) return false;
        auto bytes = readFile(*partial).value_or("");
        if (bytes.size() != content.size()) return false;
        const size_t heldEnd = chunks[0].size() + chunks[1].size();
        return bytes.compare(heldEnd, std::string::npos, content, heldEnd) == 0;
      },
      60s));
  ::kill(s.launcher().pid(), SIGKILL);
  s.launcher().wait(10s);
  EXPECT_EQ(readFile(s.installed("data/big.pak")), "old");

  s.server.clearRoutes();
  s.server.clearRequests();
  s.start();
  pressDownload(s);
  ASSERT_EQ(s.launcher().wait(60s), 0) << s.launcher().stderrText();
  EXPECT_EQ(readFile(s.installed("data/big.pak")), content);
  EXPECT_EQ(partialOf(s), std::nullopt);
  std::vector<std::string> expected(held.begin(), held.end());
  expected.push_back(indexTarget(content));
  EXPECT_EQ(sorted(s.fileRequests()), sorted(expected));
}

}  // namespace
}  // namespace tovin::test
