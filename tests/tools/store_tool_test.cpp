// `tovin-manifest make --store` and `gc`, run as the real executable on real folders; what
// they write is read back with the store's own codecs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "store/codec.h"
#include "store/index.h"
#include "store/names.h"
#include "support/test_support.h"
#include "tools/run_tool.h"

namespace tovin::test {
namespace {

namespace fs = std::filesystem;

// Bytes that do not compress and cut into several chunks.
std::string noise(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<char>(seed >> 56);
  }
  return out;
}

// Every file below `dir`, relative.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).generic_string());
  }
  return files;
}

// The file the store holds under `hash`, put together from its index and chunks.
std::optional<std::string> fromStore(const std::string& storeDir, const std::string& hash) {
  // indexPath and chunkPath give names that begin with a six-character prefix, the length of
  // "store/"; substr(6) drops it so the rest joins under storeDir, matching the storeDir() +
  // "/v1/index/" + hash paths the gc tests print.
  auto bytes = readFile(storeDir + "/" + store::indexPath(hash).substr(6));
  if (!bytes) return std::nullopt;
  // A bad index fails the running test and also returns nullopt, so the caller's comparison fails
  // too instead of reading a half-built file.
  auto index = store::decodeIndex(*bytes);
  EXPECT_TRUE(index.ok()) << index.error().message();
  if (!index.ok()) return std::nullopt;
  std::string file, plain;
  // Chunks are appended in index order; `plain` is reused as each chunk's output buffer, and any
  // missing chunk frame makes the whole file absent, which the gc test relies on after removal.
  for (const auto& chunk : index->chunks) {
    auto frame = readFile(storeDir + "/" + store::chunkPath(chunk.digest).substr(6));
    if (!frame) return std::nullopt;
    const Status decoded = store::decompressChunk(*frame, chunk, plain);
    EXPECT_TRUE(decoded.ok()) << decoded.error().message();
    file += plain;
  }
  return file;
}

std::string hashOf(const std::string& bytes) {
  // The hex SHA-256 of the bytes is the name the store files them under.
  return sha256Of(bytes)->hex();
}

class StoreTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each byte comes from the top 8 bits of a 64-bit linear congruential step, so a seed always
    // yields the same bytes; here copy.bin repeats pack.bin's seed 2 exactly.
    writeFile(release / "tovin", noise(600000, 1), 0755);
    writeFile(release / "data/pack.bin", noise(900000, 2));
    // Four files but three distinct contents, pack.bin and copy.bin being identical, which is why
    // the first make reports 3 indexes.
    writeFile(release / "data/copy.bin", noise(900000, 2));  // the same chunks again
    writeFile(release / "empty.txt", "");
  }
  Outcome make(const std::string& manifest) {
    // The chunks and indexes go to out/store, outside the release folder; the manifest goes to the
    // given path.
    return runTool({"make", release.path(), "--store", storeDir(), "-o", manifest});
  }
  std::string storeDir() const { return out / "store"; }

  TempDir release, out;
};

TEST_F(StoreTool, MakeWritesEveryFileOnceAndThenOnlyWhatChanged) {
  Outcome made = make(out / "v1.json");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* path : {"tovin", "data/pack.bin", "data/copy.bin", "empty.txt"}) {
    SCOPED_TRACE(path);
    const std::string bytes = *readFile(release / path);
    EXPECT_EQ(fromStore(storeDir(), hashOf(bytes)), bytes);
  }
  const std::set<std::string> first = filesBelow(storeDir());
  for (const std::string& name : first) {
    // Files are checked after make returns, so any leftover temporary name or a mode other than
    // 0644 shows here.
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(fileMode(storeDir() + "/" + name), 0644u) << name;
  }
  EXPECT_NE(made.err.find("chunks and 3 indexes written"), std::string::npos) << made.err;

  // A few bytes inserted near the start of one file: its later chunks are found present.
  std::string pack = *readFile(release / "data/pack.bin");
  // Eight bytes at offset 1000 shift everything after them; only the chunks near the insertion
  // should be new.
  pack.insert(1000, "inserted");
  writeFile(release / "data/pack.bin", pack);
  made = make(out / "v2.json");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(fromStore(storeDir(), hashOf(pack)), pack);
  std::set<std::string> added;
  for (const std::string& name : filesBelow(storeDir())) {
    if (!first.count(name)) added.insert(name);
  }
  // The new index and the one or two chunks around the insertion.
  EXPECT_GE(added.size(), 2u);
  EXPECT_LE(added.size(), 3u);
  // One of the added files is the new index, so the chunk count in the message is added.size() -
  // 1, for example 3 added files give "2 chunks and 1 indexes".
  EXPECT_NE(made.err.find("store " + storeDir() + ": " + std::to_string(added.size() - 1) +
                          " chunks and 1 indexes written"),
            std::string::npos)
      << made.err;
}

TEST_F(StoreTool, MakeKeepsTheStoreOutOfTheReleaseAndItsAddress) {
  // A store inside the release folder is not part of the release.
  Outcome made =
      runTool({"make", release.path(), "--store", release / "store", "-o", out / "m.json"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("left out store/: it is the chunk store"), std::string::npos) << made.err;
  EXPECT_EQ(readFile(out / "m.json")->find("store/"), std::string::npos);

  // A file whose address is where the store is served is refused.
  writeFile(release / "store/own.txt", "mine");
  // Here the store is out/store again, so release/store is an ordinary folder of the release and
  // its file's address collides with where the store is served.
  made = make(out / "m.json");
  EXPECT_EQ(made.status, 1);
  EXPECT_NE(made.err.find("refused \"store/own.txt\": its address begins with store/"),
            std::string::npos)
      << made.err;
}

TEST_F(StoreTool, GcRemovesWhatNoKeptReleaseUses) {
  ASSERT_EQ(make(out / "v1.json").status, 0);
  // v2 replaces tovin, so the old program's index is used only by v1 and is what gc should find
  // unused.
  const std::string oldProgram = *readFile(release / "tovin");
  writeFile(release / "tovin", noise(500000, 3), 0755);
  ASSERT_EQ(make(out / "v2.json").status, 0);
  // A file that is not a store name sits among the indexes; gc must leave it and say so on
  // standard error.
  writeFile(storeDir() + "/v1/index/README", "not a store name");
  const size_t before = filesBelow(storeDir()).size();

  // The dry run lists on standard output what it would remove while the file count stays as it
  // was.
  Outcome dry = runTool({"gc", storeDir(), "--keep", out / "v2.json", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(filesBelow(storeDir()).size(), before);
  EXPECT_NE(dry.out.find("would remove " + storeDir() + "/v1/index/" + hashOf(oldProgram)),
            std::string::npos)
      << dry.out;

  Outcome gc = runTool({"gc", storeDir(), "--keep", out / "v2.json"});
  ASSERT_EQ(gc.status, 0) << gc.err;
  EXPECT_NE(gc.err.find("left alone " + storeDir() + "/v1/index/README"), std::string::npos)
      << gc.err;
  EXPECT_EQ(fromStore(storeDir(), hashOf(oldProgram)), std::nullopt);
  // copy.bin is left out because it shares pack.bin's hash and index.
  for (const char* path : {"tovin", "data/pack.bin", "empty.txt"}) {
    SCOPED_TRACE(path);
    const std::string bytes = *readFile(release / path);
    EXPECT_EQ(fromStore(storeDir(), hashOf(bytes)), bytes);
  }
  const size_t after = filesBelow(storeDir()).size();
  EXPECT_LT(after, before);

  // Keeping both again removes nothing more; keeping v1 brings nothing back.
  gc = runTool({"gc", storeDir(), "--keep", out / "v2.json", "--keep", out / "v1.json"});
  ASSERT_EQ(gc.status, 0) << gc.err;
  EXPECT_EQ(filesBelow(storeDir()).size(), after);
}

TEST_F(StoreTool, GcInDoubtRemovesNothing) {
  ASSERT_EQ(make(out / "v1.json").status, 0);
  writeFile(release / "tovin", noise(500000, 3), 0755);
  ASSERT_EQ(make(out / "v2.json").status, 0);
  // The index of v2's tovin, which the third case overwrites with undecodable bytes.
  const std::string programIndex = storeDir() + "/v1/index/" + hashOf(*readFile(release / "tovin"));
  writeFile(out / "not-a-manifest.json", "{\"path\": ");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> before;
    int status;
    std::string error;
  };
  // The cases run in order on one store, so the corrupted index from the third case is still in
  // place for the fourth.
  const Case kCases[] = {
      {"a kept manifest is missing",
       {"--keep", out / "v2.json", "--keep", out / "v3.json"},
       [] {},
       1,
       "refused, nothing removed: open " + out / "v3.json" + ": No such file or directory"},
      {"a kept manifest does not decode",
       {"--keep", out / "not-a-manifest.json"},
       [] {},
       1,
       "refused, nothing removed: " + out / "not-a-manifest.json" +
           ": the launcher could not decode it"},
      {"a kept index does not decode",
       {"--keep", out / "v2.json"},
       [&] { writeFile(programIndex, "TVIX garbage"); },
       1,
       "lists tovin, whose index cannot be read: " + programIndex +
           ": the index cannot be decoded"},
      {"no release kept", {}, [] {}, 2, "gc needs --keep MANIFEST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The snapshot is taken after `before` has changed the store, so the comparison checks only
    // that gc itself removed nothing.
    c.before();
    const std::set<std::string> files = filesBelow(storeDir());
    std::vector<std::string> args = {"gc", storeDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome gc = runTool(args);
    // A refused keep list exits with 1 and a missing --keep exits with 2, and in each case the
    // store is left untouched.
    EXPECT_EQ(gc.status, c.status);
    EXPECT_NE(gc.err.find(c.error), std::string::npos) << gc.err;
    EXPECT_EQ(filesBelow(storeDir()), files);
  }
}

}  // namespace
}  // namespace tovin::test
