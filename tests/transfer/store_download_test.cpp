#include "transfer/store_download.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "store/cutter.h"
#include "store/index.h"
#include "store/names.h"
#include "support/https_server.h"
#include "support/store_support.h"
#include "support/test_support.h"
#include "transfer/download.h"

namespace tovin {
namespace {

using namespace std::chrono_literals;

using test::chunkNames;
using test::chunksOf;
using test::chunkTarget;
using test::indexTarget;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class StoreDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clearNetworkSettings();
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    server.setRoot(release.path());
  }
  std::string install() const { return dir / "Tovin"; }

  test::HttpsServer server;
  test::TempDir dir, release;
  HttpClient client;
  UpdateServer update{client, server.baseUrl()};
};

// What this process holds in memory now.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string hashOf(const std::string& content) {
  const std::string target = indexTarget(content);
  return target.substr(target.rfind('/') + 1);
}

// Which requests one file costs, by what the install already holds.
TEST_F(StoreDownloadTest, FetchesOnlyWhatNoLocalFileHolds) {
  const std::string content = test::makeContent(1 << 20, 7);
  const std::vector<std::string> chunks = chunksOf(content);
  ASSERT_GE(chunks.size(), 6u);
  const size_t half = chunks.size() / 2;
  size_t halfBytes = 0;
  for (size_t i = 0; i < half; ++i) halfBytes += chunks[i].size();
  std::string edited = content;
  edited.replace(halfBytes + 1000, 5000, test::makeContent(5000, 8));
  std::string corrupted = content.substr(0, halfBytes);
  corrupted[chunks[0].size() + 10] ^= 1;  // the second chunk no longer verifies

  auto targets = [&](size_t from, size_t to) {
    std::set<std::string> t;
    for (size_t i = from; i < to; ++i) t.insert(chunkTarget(chunkNames(chunks[i])[0]));
    return std::vector<std::string>(t.begin(), t.end());
  };
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string singleChunk = chunkTarget(hashOf(content));  // not in the store: 404
  const std::string index = indexTarget(content);
  std::vector<std::string> changedByEdit;
  {
    const std::vector<std::string> had = chunkNames(edited);
    std::set<std::string> t;
    for (const std::string& c : chunkNames(content)) {
      if (std::find(had.begin(), had.end(), c) == had.end()) t.insert(chunkTarget(c));
    }
    changedByEdit.assign(t.begin(), t.end());
  }

  struct Case {
    std::string name;
    std::function<void(const std::string& target, const std::string& partial)> lay;
    std::vector<std::string> requests;
    std::vector<std::string> seeds = {};  // below the install folder
  };
  const std::vector<Case> cases = {
      {"nothing local", [](auto&, auto&) {}, plus({singleChunk, index}, targets(0, chunks.size()))},
      {"an old copy with an edit", [&](auto& target, auto&) { test::writeFile(target, edited); },
       plus({index}, changedByEdit)},
      {"a partial download of the first half",
       [&](auto&, auto& partial) { test::writeFile(partial, content.substr(0, halfBytes)); },
       plus({index}, targets(half, chunks.size()))},
      {"a partial download whose second chunk was damaged",
       [&](auto&, auto& partial) { test::writeFile(partial, corrupted); },
       plus({index}, plus(targets(1, 2), targets(half, chunks.size())))},
      {"the content in a file the check found current",
       [&](auto& target, auto&) { test::writeFile(target + ".renamed/old.pak", content); },
       {singleChunk, index},
       {"data/game.pak.renamed/old.pak"}},
      // A private file, whatever it holds, tells the server nothing by the requests.
      {"the content in a file no entry lists",
       [&](auto& target, auto&) { test::writeFile(target + ".renamed/old.pak", content, 0600); },
       plus({singleChunk, index}, targets(0, chunks.size()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir installDir;
    const std::string target = installDir / "data/game.pak";
    test::writeFile(release / "data/game.pak", content);
    test::storeFile(release.path(), "data/game.pak");
    c.lay(target, partialPathOf(target, hashOf(content)));
    server.clearRequests();
    std::vector<size_t> done;
    std::vector<std::string> seeds;
    for (const std::string& seed : c.seeds) seeds.push_back(installDir / seed);
    Status s = downloadFromStore(update, seeds, {{target, "data/game.pak", hashOf(content)}},
                                 [&](size_t i) { done.push_back(i); });
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(test::readFile(target), content);
    EXPECT_EQ(done, std::vector<size_t>{0});
    EXPECT_FALSE(test::fileMode(partialPathOf(target, hashOf(content))));
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.target);
    EXPECT_EQ(sorted(seen), sorted(c.requests));
  }
}

// What the store says wrong, and what stays on disk.
TEST_F(StoreDownloadTest, RefusesWhatTheStoreGetsWrong) {
  const std::string content = test::makeContent(600000, 9);
  const std::vector<std::string> names = chunkNames(content);
  ASSERT_GE(names.size(), 2u);
  test::writeFile(release / "data/game.pak", content);
  test::storeFile(release.path(), "data/game.pak");
  struct Case {
    std::string name;
    std::string target;  // answered with `body` instead of the store's file
    std::string body;
    int status;
    std::string error;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"a chunk that is not what its name says", chunkTarget(names[1]),
       *test::readFile(release / chunkTarget(names[0])), 200,
       "un blocco del file game.pak non corrisponde al suo nome", ErrorKind::Digest},
      {"a chunk that is no zstd frame", chunkTarget(names[1]), "not a frame", 200,
       "un blocco del file game.pak non corrisponde al suo nome", ErrorKind::Digest},
      {"a chunk larger than any frame of its size", chunkTarget(names[1]),
       std::string(3 * 1024 * 1024, 'x'), 200,
       "un blocco del file game.pak non corrisponde al suo nome", ErrorKind::Digest},
      {"an index that cannot be decoded", indexTarget(content), "TOVI garbage", 200,
       "l'indice del file game.pak non può essere decodificato", ErrorKind::Manifest},
      {"an index larger than any index", indexTarget(content), std::string(17 * 1024 * 1024, 'x'),
       200, "l'indice del file game.pak non può essere decodificato", ErrorKind::Manifest},
      {"a chunk missing from the store", chunkTarget(names[1]), "", 404,
       "il server ha risposto con codice 404 per un blocco del file game.pak",
       ErrorKind::ServerStatus},
      {"an index refused", indexTarget(content), "", 403,
       "il server ha risposto con codice 403 per l'indice del file game.pak",
       ErrorKind::ServerStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir installDir;
    const std::string target = installDir / "data/game.pak";
    test::writeFile(target, "old");
    server.clearRoutes();
    test::Route r = test::body(c.body);
    r.status = c.status;
    server.setRoute(c.target, r);
    Status s = downloadFromStore(update, {}, {{target, "data/game.pak", hashOf(content)}}, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(test::readFile(target), "old");
  }
}

// Stores whose indexes claim sizes their chunks' bytes do not have: a chunk's name stands
// for its bytes, so no file is ever installed but whole, of its manifest length and Hash.
TEST_F(StoreDownloadTest, NoIndexMakesAFileLongerThanItsContent) {
  const std::string x = test::makeContent(10000, 11);  // under the cutter's least: one chunk
  const std::string y = test::makeContent(5000, 12), p = test::makeContent(20, 13);
  const std::string xName = test::storeChunk(release.path(), x);
  const std::string yName = test::storeChunk(release.path(), y);
  const std::string pName = test::storeChunk(release.path(), p);
  const uint32_t xSize = static_cast<uint32_t>(x.size());
  struct Hostile {
    std::string path, content;
    std::vector<std::pair<std::string, uint32_t>> index;
    std::optional<std::string> old;
  };
  // The honest file holding x; a file of 21 bytes whose index ends in x claimed one byte
  // long: its first 21 bytes, x written whole, would match its Hash.
  const Hostile a{"data/a.bin", x + y, {{xName, xSize}, {yName, uint32_t(y.size())}}, {}};
  const Hostile b{"data/b.bin", p + x[0], {{pName, 20}, {xName, 1}}, {}};
  const std::string undecodable = " non può essere decodificato";
  const std::string mismatch = " non corrisponde al suo nome";
  struct Case {
    std::string name;
    std::vector<Hostile> files;
    std::string partial;  // laid for the first file
    std::string error;    // the end of the message; empty for none
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"two indexes give one chunk two sizes, its true one first",
       {a, b},
       "",
       undecodable,
       ErrorKind::Manifest},
      {"two indexes give one chunk two sizes, a false one first",
       {b, a},
       "",
       undecodable,
       ErrorKind::Manifest},
      {"one index gives a chunk two sizes",
       {{"data/c.bin", x + x[0], {{xName, xSize}, {xName, 1}}, {}}},
       "",
       undecodable,
       ErrorKind::Manifest},
      {"an old copy holds the chunk an index claims shorter",
       {{b.path, b.content, b.index, x}},
       "",
       undecodable,
       ErrorKind::Manifest},
      {"the last chunk claimed shorter than its bytes", {b}, "", mismatch, ErrorKind::Digest},
      {"the last chunk claimed longer than its bytes",
       {{"data/d.bin", p + x, {{pName, 20}, {xName, xSize + 7}}, {}}},
       "",
       mismatch,
       ErrorKind::Digest},
      {"a partial download with bytes past the file's end",
       {a},
       x + y + "server bytes",
       "",
       ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir installDir;
    std::vector<StoreFile> files;
    for (const Hostile& h : c.files) {
      uint64_t length = 0;
      for (const auto& chunk : h.index) length += chunk.second;
      test::storeIndex(release.path(), test::digestHex(h.content), length, h.index);
      files.push_back({installDir / h.path, h.path, test::digestHex(h.content)});
      if (h.old) test::writeFile(files.back().localPath, *h.old);
    }
    if (!c.partial.empty()) {
      test::writeFile(partialPathOf(files[0].localPath, files[0].hash), c.partial);
    }
    Status s = downloadFromStore(update, {}, files, {});
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else if (s.ok()) {
      ADD_FAILURE() << "the store was taken as it is";
    } else {
      EXPECT_TRUE(s.error().message().ends_with(c.error)) << s.error().message();
      EXPECT_EQ(s.error().kind(), c.kind) << s.error().message();
    }
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].remotePath);
      const std::optional<std::string> now = test::readFile(files[i].localPath);
      if (c.error.empty() || now != c.files[i].old) {
        EXPECT_TRUE(now == c.files[i].content) << (now ? now->size() : 0) << " bytes";
      }
    }
  }
}

// Whatever stands at a partial download's name, the download makes its own file there and
// touches nothing that name leads to.
TEST_F(StoreDownloadTest, APartialDownloadIsOnlyEverAFileOfItsOwn) {
  const std::string content = test::makeContent(600000, 21);
  ASSERT_GE(chunkNames(content).size(), 2u);
  test::writeFile(release / "data/game.pak", content);
  test::storeFile(release.path(), "data/game.pak");
  struct Case {
    std::string name;
    std::function<int(const std::string& partial, const std::string& outside)> lay;
  };
  const std::vector<Case> cases = {
      {"a hard link to a file outside the install",
       [](auto& partial, auto& outside) { return ::link(outside.c_str(), partial.c_str()); }},
      {"a symbolic link to a file outside the install",
       [](auto& partial, auto& outside) { return ::symlink(outside.c_str(), partial.c_str()); }},
      {"a folder",
       [](auto& partial, auto&) {
         test::writeFile(partial + "/inside", "debris");
         return 0;
       }},
      {"a FIFO", [](auto& partial, auto&) { return ::mkfifo(partial.c_str(), 0644); }},
      {"a file of another user",
       [&](auto& partial, auto&) {
         test::writeFile(partial, content.substr(0, 300000), 0666);
         return ::chown(partial.c_str(), 12345, 12345);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir installDir, elsewhere;
    const std::string outside = elsewhere / "outside.txt";
    test::writeFile(outside, "not the install's");
    const std::string target = installDir / "data/game.pak";
    const std::string partial = partialPathOf(target, hashOf(content));
    test::writeFile(target, "old");
    ASSERT_EQ(c.lay(partial, outside), 0) << std::strerror(errno);
    Status s = downloadFromStore(update, {}, {{target, "data/game.pak", hashOf(content)}}, {});
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(test::readFile(target) == content);
    EXPECT_TRUE(test::readFile(outside) == "not the install's");
    EXPECT_EQ(test::listDir(installDir / "data"), std::vector<std::string>{"game.pak"});
  }
}

// Two entries that map to one local file: it is fetched once, as the last of them gives
// it (as the default build, which fetches them in turn, leaves it), and both are done.
TEST_F(StoreDownloadTest, AFileListedTwiceIsFetchedOnce) {
  const std::string first = test::makeContent(400000, 31), last = test::makeContent(400000, 32);
  for (const auto& [path, content] :
       {std::pair{"data/a.bin", first}, std::pair{"linux/data/a.bin", last}}) {
    test::writeFile(release / path, content);
    test::storeFile(release.path(), path);
  }
  struct Case {
    std::string name;
    std::string firstHash;
  };
  const std::vector<Case> cases = {
      {"with one Hash", hashOf(last)},
      {"with two Hashes, the last one's", hashOf(first)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir installDir;
    const std::string target = installDir / "data/a.bin";
    server.clearRequests();
    std::vector<size_t> done;
    Status s = downloadFromStore(
        update, {},
        {{target, "data/a.bin", c.firstHash}, {target, "linux/data/a.bin", hashOf(last)}},
        [&](size_t i) { done.push_back(i); });
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(test::readFile(target) == last);
    EXPECT_EQ(std::set<size_t>(done.begin(), done.end()), (std::set<size_t>{0, 1}));
    EXPECT_EQ(done.size(), 2u);
    EXPECT_EQ(test::listDir(installDir / "data"), std::vector<std::string>{"a.bin"});
    std::multiset<std::string> seen;
    for (const auto& r : server.requests()) seen.insert(r.target);
    EXPECT_EQ(seen.count(indexTarget(last)), 1u);
    EXPECT_EQ(seen.count(indexTarget(first)), 0u);
    for (const std::string& t : seen) EXPECT_EQ(seen.count(t), 1u) << t;
  }
}

// A partial download is the user's alone until it is in place; then it has the mode
// downloadFile gives: the old file's, readable and writable by its owner, or a new file's.
TEST_F(StoreDownloadTest, APartialDownloadIsPrivateAndTheFileGetsTheDefaultBuildsMode) {
  const std::string content = test::makeContent(400000, 41);
  const std::vector<std::string> names = chunkNames(content);
  ASSERT_GE(names.size(), 2u);
  test::writeFile(release / "data/game.pak", content);
  test::storeFile(release.path(), "data/game.pak");
  const mode_t umaskWas = ::umask(022);
  struct Case {
    std::string name;
    std::optional<mode_t> old;
  };
  const std::vector<Case> cases = {
      {"a new file", std::nullopt},
      {"an executable", 0755},
      {"a file of its owner's alone", 0700},
      {"a file nobody may write", 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir installDir, plainDir;
    const std::string target = installDir / "data/game.pak", plain = plainDir / "data/game.pak";
    for (const std::string& path : {target, plain}) {
      if (!c.old) continue;
      test::writeFile(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.old), 0);
    }
    // Cut short by a chunk the store lacks: the partial download stays.
    server.setRoute(chunkTarget(names[1]), [] {
      test::Route r;
      r.status = 404;
      return r;
    }());
    const std::vector<StoreFile> files = {{target, "data/game.pak", hashOf(content)}};
    EXPECT_FALSE(downloadFromStore(update, {}, files, {}).ok());
    EXPECT_EQ(test::fileMode(partialPathOf(target, hashOf(content))), 0600u);
    server.clearRoutes();
    Status s = downloadFromStore(update, {}, files, {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    Status plainDone = downloadFile(update, plain, "data/game.pak", hashOf(content));
    ASSERT_TRUE(plainDone.ok()) << plainDone.error().message();
    EXPECT_EQ(test::fileMode(target), test::fileMode(plain));
  }
  ::umask(umaskWas);
}

// A file the store does not hold comes whole beside the chunks of the others: however
// slow it is, they are put in place meanwhile.
TEST_F(StoreDownloadTest, ASlowWholeFileHoldsBackNoIndexedFile) {
  std::vector<StoreFile> files;
  std::vector<std::string> contents;
  test::TempDir installDir;
  for (size_t i = 0; i < 4; ++i) {
    contents.push_back(test::makeContent(300000, 50 + i));
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    test::writeFile(release / path, contents.back());
    if (i > 0) test::storeFile(release.path(), path);
    files.push_back({installDir / path, path, hashOf(contents.back())});
  }
  test::Route slow;
  slow.bodyFile = release / "data/f0.bin";
  slow.delayMs = 120000;
  server.setRoute("/data/f0.bin", slow);

  std::stop_source stopping;
  std::mutex announced;
  std::condition_variable_any allIndexedDone;
  std::set<size_t> done;
  // Stops once every indexed file is in place, or, should they wait for the slow one,
  // after a minute.
  std::jthread watchdog([&](std::stop_token ended) {
    std::unique_lock lock(announced);
    allIndexedDone.wait_for(lock, ended, 60s, [&] { return done.size() == 3; });
    stopping.request_stop();
  });
  Status s = downloadFromStore(
      update, {}, files,
      [&](size_t i) {
        std::lock_guard lock(announced);
        done.insert(i);
        allIndexedDone.notify_all();
      },
      stopping.get_token());
  watchdog.request_stop();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Stopped) << s.error().message();
  EXPECT_EQ(done, (std::set<size_t>{1, 2, 3}));
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(test::readFile(files[i].localPath) == contents[i]);
  EXPECT_FALSE(test::readFile(files[0].localPath));
}

// A small file system of its own stands in for a disk that an index could fill. Needs the
// right to mount.
class StoreDiskTest : public StoreDownloadTest {
 protected:
  void SetUp() override {
    StoreDownloadTest::SetUp();
    std::filesystem::create_directory(mount_.path() + "/fs");
    if (::mount("tovin-test", disk().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0) {
      const int err = errno;
      if (err == EPERM || err == EACCES) {
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here (" << std::strerror(err)
                     << ")";
      }
      FAIL() << "mount tmpfs: " << std::strerror(err);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk().c_str(), MNT_DETACH);
  }
  std::string disk() const { return mount_.path() + "/fs"; }

  // What this process has read so far, from files and sockets alike.
  static uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
      if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
    }
    return 0;
  }
  // Names in `folder` that the install itself does not hold.
  static std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> left;
    for (const std::string& name : test::listDir(folder)) {
      if (name.starts_with(".tovin-")) left.push_back(name);
    }
    return left;
  }

  test::TempDir mount_;
  bool mounted_ = false;
};

// What an index claims is not what it costs: the disk is checked for the room a file needs
// before it is written, and a partial download is read back only where it was written.
TEST_F(StoreDiskTest, AnIndexCostsNoMoreDiskOrReadingThanWhatArrived) {
  const std::string zeros(64 * 1024, '\0');
  const std::string zeroName = test::storeChunk(release.path(), zeros);
  const std::string absent = test::digestHex("a chunk the store does not hold");
  struct Case {
    std::string name;
    std::string chunk;  // every chunk of the index
    uint32_t size;
    size_t count;
    uint64_t sparsePartial;  // the length of an earlier start's partial download, all hole
  };
  const std::vector<Case> cases = {
      {"the all-zero chunk, 2,000 times", zeroName, uint32_t(zeros.size()), 2000, 0},
      {"a length past any disk", absent, uint32_t(store::kMaxChunkSize), 100000, 0},
      {"an earlier start's partial download, never written", absent, 4096, 100000,
       100000 * 4096ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = test::digestHex(c.name);  // the Hash a manifest gives it
    test::storeIndex(release.path(), hash, uint64_t(c.size) * c.count,
                     std::vector<std::pair<std::string, uint32_t>>(c.count, {c.chunk, c.size}));
    const std::string target = disk() + "/data/game.pak";
    if (c.sparsePartial != 0) {
      test::writeFile(partialPathOf(target, hash), "");
      ASSERT_EQ(::truncate(partialPathOf(target, hash).c_str(), off_t(c.sparsePartial)), 0);
    }
    const uint64_t readBefore = bytesRead();
    Status s = downloadFromStore(update, {}, {{target, "data/game.pak", hash}}, {});
    EXPECT_LT(bytesRead() - readBefore, 32u << 20);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Disk) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with(
        "spazio su disco insufficiente per il file game.pak: servono "))
        << s.error().message();
    EXPECT_NE(s.error().message().find(" MB, liberi "), std::string::npos);
    EXPECT_EQ(leftovers(disk() + "/data"), std::vector<std::string>{});
  }
}

// The disk fills while a file's chunks arrive (another program's file fills it): the
// error says so, and no partial download stays to keep it full.
TEST_F(StoreDiskTest, ADiskFullLeavesNoPartialDownload) {
  const std::string small = "a file of one chunk\n", large = test::makeContent(8 << 20, 62);
  test::writeFile(release / "data/small.txt", small);
  test::writeFile(release / "data/large.bin", large);
  test::storeFile(release.path(), "data/small.txt");
  // The disk fills once the small file is in place, after the large one's room was
  // checked and before its chunks come.
  auto delayed = [&](const std::string& target, int ms) {
    test::Route r;
    r.bodyFile = release.path() + target;
    r.delayMs = ms;
    server.setRoute(target, r);
  };
  delayed(chunkTarget(hashOf(small)), 2000);
  for (const std::string& name : test::storeFile(release.path(), "data/large.bin")) {
    delayed(chunkTarget(name), 5000);
  }
  const std::string folder = disk() + "/data";
  const std::vector<StoreFile> files = {{folder + "/small.txt", "data/small.txt", hashOf(small)},
                                        {folder + "/large.bin", "data/large.bin", hashOf(large)}};
  Status s = downloadFromStore(update, {}, files, [&](size_t) {
    const std::string block(1 << 20, 'f');
    std::ofstream filler(disk() + "/filler", std::ios::binary);
    for (int i = 0; i < 128 && filler.write(block.data(), block.size()); ++i) {
    }
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().sysErrno(), ENOSPC) << s.error().message();
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  EXPECT_EQ(test::readFile(files[0].localPath), small);
  EXPECT_FALSE(test::readFile(files[1].localPath));
}

// The memory an update holds for the chunks it lacks stays bounded however many chunks
// the indexes of the files in flight claim: here forty indexes of the largest size, each
// listing 466,000 chunks (of one byte, none in the store). Measured in a process of its
// own, whose peak the system keeps.
TEST_F(StoreDownloadTest, IndexesClaimingManyChunksAreTakenOneBatchAtATime) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory aside: the peak says nothing here";
#endif
  constexpr size_t kFiles = 40, kChunks = (store::kMaxIndexBytes - 20) / 36;
  const std::string absent = test::digestHex("a chunk the store does not hold");
  test::storeIndex(release.path(), std::string(64, '0'), kChunks,
                   std::vector<std::pair<std::string, uint32_t>>(kChunks, {absent, 1}));
  const std::string index = release / store::indexPath(std::string(64, '0'));
  test::TempDir installDir;
  std::vector<StoreFile> files;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string hash = test::digestHex("file " + std::to_string(i));
    test::Route r;
    r.bodyFile = index;
    server.setRoute("/" + store::indexPath(hash), r);
    files.push_back({installDir / ("data/f" + std::to_string(i)), "data/f", hash});
  }
  const long before = residentKiB();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    HttpClient own;
    Status s = downloadFromStore(UpdateServer{own, server.baseUrl()}, {}, files, {});
    ::_exit(!s.ok() && s.error().kind() == ErrorKind::ServerStatus ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run did not end on the 404";
  // One file's entries (48 bytes each, 22 MB) and one index (16 MiB, and as much decoded)
  // at a time, besides the first MiB of each index on its way (170 MB in all when
  // measured); all forty at once would hold 900 MB.
  EXPECT_LT(usage.ru_maxrss - before, 320 * 1024) << "KiB at the peak, above the parent's";
}

// Many more files than requests in flight: small files of one chunk, files cut in several,
// a file the store does not hold. Stopped part-way, then run again, every file ends right,
// and every file is announced once, one at a time.
TEST_F(StoreDownloadTest, ManyFilesAtOnceEachCommittedOnce) {
  constexpr size_t kSmall = 3 * kStoreRequestsInFlight;
  std::vector<std::string> contents;
  std::vector<StoreFile> files;
  test::TempDir installDir;
  for (size_t i = 0; i < kSmall + 3; ++i) {
    const bool large = i >= kSmall;
    contents.push_back(test::makeContent(large ? 300000 + i : 1000 + 97 * i, 100 + i));
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    test::writeFile(release / path, contents.back());
    if (i != kSmall + 2) test::storeFile(release.path(), path);  // the last one fetched whole
    files.push_back({installDir / path, path, hashOf(contents.back())});
    if (i % 3 == 0) test::writeFile(installDir / path, "old " + std::to_string(i));
  }

  // fileDone's calls, by index into `files`; a call that starts while another runs is noted.
  std::mutex announced;
  std::atomic<int> inside = 0, overlapping = 0;
  std::vector<size_t> done;
  auto note = [&](size_t i) {
    if (inside.fetch_add(1) != 0) ++overlapping;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    size_t count;
    {
      std::lock_guard lock(announced);
      done.push_back(i);
      count = done.size();
    }
    inside.fetch_sub(1);
    return count;
  };

  // As many TLS handshakes at once as requests in flight, all on a test server in Python:
  // on a loaded machine under a sanitizer they take longer than a real server's.
  HttpClient patient(HttpClient::Limits{30000ms, 120000ms, 60000ms});
  UpdateServer patientUpdate{patient, server.baseUrl()};
  std::stop_source stopping;
  Status first = downloadFromStore(
      patientUpdate, {}, files,
      [&](size_t i) {
        if (note(i) == kStoreRequestsInFlight) stopping.request_stop();
      },
      stopping.get_token());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), ErrorKind::Stopped) << first.error().message();
  const std::set<size_t> firstDone(done.begin(), done.end());
  EXPECT_EQ(firstDone.size(), done.size());
  std::vector<StoreFile> rest;
  std::vector<size_t> restIndex;
  std::set<std::string> completePartials;  // their next start needs no chunk of them
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].remotePath);
    const auto now = test::readFile(files[i].localPath);
    if (firstDone.count(i)) {
      EXPECT_EQ(now, contents[i]);
      continue;
    }
    EXPECT_EQ(now,
              i % 3 == 0 ? std::optional<std::string>("old " + std::to_string(i)) : std::nullopt);
    if (test::readFile(partialPathOf(files[i].localPath, files[i].hash)) == contents[i] &&
        i < kSmall) {
      completePartials.insert(chunkTarget(files[i].hash));
    }
    rest.push_back(files[i]);
    restIndex.push_back(i);
  }

  // The next start: a process of its own, with a client of its own.
  HttpClient nextClient(HttpClient::Limits{30000ms, 120000ms, 60000ms});
  UpdateServer nextUpdate{nextClient, server.baseUrl()};
  server.clearRequests();
  done.clear();
  Status second = downloadFromStore(nextUpdate, {}, rest, [&](size_t i) { note(restIndex[i]); });
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(overlapping, 0);
  EXPECT_EQ(done.size(), rest.size());
  EXPECT_EQ(std::set<size_t>(done.begin(), done.end()),
            std::set<size_t>(restIndex.begin(), restIndex.end()));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].remotePath);
    EXPECT_EQ(test::readFile(files[i].localPath), contents[i]);
    EXPECT_FALSE(test::fileMode(partialPathOf(files[i].localPath, files[i].hash)));
  }
  for (const auto& r : server.requests()) {
    EXPECT_FALSE(completePartials.count(r.target)) << "fetched again: " << r.target;
  }
}

// More files waiting for chunks than the process may hold descriptors: they are taken in
// batches, and a later batch finds on disk what an earlier one fetched.
TEST_F(StoreDownloadTest, MoreFilesThanDescriptorsGoInBatches) {
  constexpr rlim_t kDescriptors = 200;
  constexpr size_t kFiles = 220;
  const rlimit low{kDescriptors, kDescriptors};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every file: the same first chunks, then bytes of its own.
  const std::string shared(store::kMaxChunk + 1000, 'x');
  std::vector<std::string> contents;
  std::vector<StoreFile> files;
  for (size_t i = 0; i < kFiles; ++i) {
    contents.push_back(shared + test::makeContent(3000, 500 + i));
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    test::writeFile(release / path, contents.back());
    test::storeFile(release.path(), path);
    files.push_back({install() + "/" + path, path, hashOf(contents.back())});
  }
  const std::vector<std::string> chunks = chunkNames(contents[0]);
  ASSERT_GE(chunks.size(), 2u);

  HttpClient patient(HttpClient::Limits{30000ms, 120000ms, 60000ms});
  UpdateServer patientUpdate{patient, server.baseUrl()};
  Status done = downloadFromStore(patientUpdate, {}, files, {});
  ASSERT_TRUE(done.ok()) << done.error().message();
  for (size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(files[i].remotePath);
    EXPECT_EQ(test::readFile(files[i].localPath), contents[i]);
    EXPECT_FALSE(test::fileMode(partialPathOf(files[i].localPath, files[i].hash)));
  }
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, kDescriptors);
  // The requests come in turns, two a batch: each file's first ones (its content as one
  // chunk, then its index), then the chunks its batch lacks. The chunk every file begins
  // with is fetched once a batch at most, and not for every batch: a batch finds it in the
  // files already put in place. Which batch first does depends on how fast the commits
  // run beside the fetches; their queue is bounded, so later batches always do.
  std::set<std::string> firstRequests;
  for (size_t i = 0; i < kFiles; ++i) {
    firstRequests.insert(chunkTarget(files[i].hash));
    firstRequests.insert(indexTarget(contents[i]));
  }
  size_t batches = 0, firstChunkFetched = 0, inThisBatch = 0;
  bool starting = false;
  for (const auto& r : server.requests()) {
    const bool first = firstRequests.contains(r.target);
    if (first && !starting) {
      ++batches;
      inThisBatch = 0;
    }
    starting = first;
    if (r.target == chunkTarget(chunks[0])) {
      ++firstChunkFetched;
      EXPECT_EQ(++inThisBatch, 1u) << "in batch " << batches;
    }
  }
  EXPECT_GE(batches, 2u);
  EXPECT_GE(firstChunkFetched, 1u);
  EXPECT_LT(firstChunkFetched, batches);
}

// The sweep keeps a partial download while the manifest still wants its content there.
TEST_F(StoreDownloadTest, SweepKeepsOnlyWantedPartialDownloads) {
  const std::string wantedHash(64, 'a'), goneHash(64, 'b');
  const std::string target = install() + "/data/game.pak";
  const std::string wanted = partialPathOf(target, wantedHash);
  const std::string gone = partialPathOf(target, goneHash);
  const std::string elsewhere = partialPathOf(install() + "/data/other.pak", wantedHash);
  for (const std::string& p : {wanted, gone, elsewhere}) test::writeFile(p, "verified bytes");
  removeStaleDownloads({{"data/game.pak", wantedHash}}, install());
  EXPECT_EQ(test::readFile(wanted), "verified bytes");
  EXPECT_FALSE(test::readFile(gone));
  EXPECT_FALSE(test::readFile(elsewhere));
}

}  // namespace
}  // namespace tovin
