/*
 * These tests run downloadFromStore against a local HTTPS server whose root is a release laid out
 * by test::storeFile. The server records each request target, so the first test can check which
 * chunks and index a download fetches given what the install already holds. The second test
 * overrides single routes with wrong answers and checks both the error and that the old target
 * file is untouched. The last checks which partial downloads removeStaleDownloads keeps. The
 * fixture's server, directories and UpdateServer are shared across cases, so each case re-lays its
 * files and clears the recorded requests or routes first.
 */
#include "update/store_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/https_server.h"
#include "support/store_support.h"
#include "support/test_support.h"
#include "update/download.h"

namespace tovin {
namespace {

using test::chunkNames;
using test::chunksOf;
using test::chunkTarget;
using test::indexTarget;

// The order of requests is not fixed, so expected and seen targets are compared after sorting.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class StoreDownloadTest : public ::testing::Test {
 protected:
  // Points SSL_CERT_FILE at the test server's CA so the client accepts its certificate, and serves
  // from `release`.
  void SetUp() override {
    test::clearNetworkSettings();
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    server.setRoot(release.path());
  }
  std::string install() const { return dir / "Tovin"; }

  test::HttpsServer server;
  test::TempDir dir, release;
  HttpClient client;
  // Members initialize in declaration order, so `server` and `client` exist before `update` uses
  // them here.
  UpdateServer update{client, server.baseUrl()};
};

// The last path component of the index target: the content's hash, as passed to partialPathOf and
// downloadFromStore.
std::string hashOf(const std::string& content) {
  const std::string target = indexTarget(content);
  return target.substr(target.rfind('/') + 1);
}

// Which requests one file costs, by what the install already holds.
TEST_F(StoreDownloadTest, FetchesOnlyWhatNoLocalFileHolds) {
  // 1 MiB of content, and at least 6 chunks, so that each half holds several chunks.
  const std::string content = test::makeContent(1 << 20, 7);
  const std::vector<std::string> chunks = chunksOf(content);
  ASSERT_GE(chunks.size(), 6u);
  const size_t half = chunks.size() / 2;
  size_t halfBytes = 0;
  // halfBytes ends up as the byte offset where chunk `half` begins.
  for (size_t i = 0; i < half; ++i) halfBytes += chunks[i].size();
  std::string edited = content;
  // The edit starts 1000 bytes past that offset, so every first-half chunk stays intact in the old
  // copy.
  edited.replace(halfBytes + 1000, 5000, test::makeContent(5000, 8));
  std::string corrupted = content.substr(0, halfBytes);
  // The flipped byte lies 10 bytes into chunk 1, which falls inside the first half because half is
  // at least 3.
  corrupted[chunks[0].size() + 10] ^= 1;  // the second chunk no longer verifies

  auto targets = [&](size_t from, size_t to) {
    std::set<std::string> t;
    // Chunk names can repeat, so a set keeps each target once.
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
    // Chunks of `content` that `edited` does not contain: the only ones the old copy cannot
    // supply.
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
  };
  // The single-chunk request appears only in the cases with nothing at the target or its partial
  // path. The last case shows that chunks are taken from another file under the install, so it
  // fetches no chunk at all.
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
      {"the content under another name in the install",
       [&](auto& target, auto&) { test::writeFile(target + ".renamed/old.pak", content); },
       {singleChunk, index}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir installDir;
    const std::string target = installDir / "data/game.pak";
    // Rewritten each case, since every case uses a fresh install directory.
    test::writeFile(release / "data/game.pak", content);
    test::storeFile(release.path(), "data/game.pak");
    // A case lays its file either at the target or at the partial path for the content's hash, the
    // name downloadFromStore resumes from.
    c.lay(target, partialPathOf(target, hashOf(content)));
    server.clearRequests();
    std::vector<size_t> done;
    Status s =
        downloadFromStore(update, installDir.path(), {{target, "data/game.pak", hashOf(content)}},
                          [&](size_t i) { done.push_back(i); });
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(test::readFile(target), content);
    EXPECT_EQ(done, std::vector<size_t>{0});
    // A finished download leaves no partial file behind.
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
    // Drops the previous case's override, so each case has exactly one wrong route.
    server.clearRoutes();
    test::Route r = test::body(c.body);
    r.status = c.status;
    server.setRoute(c.target, r);
    Status s = downloadFromStore(update, installDir.path(),
                                 {{target, "data/game.pak", hashOf(content)}}, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(s.error().kind(), c.kind);
    // A refused download leaves the existing file as it was.
    EXPECT_EQ(test::readFile(target), "old");
  }
}

// The sweep keeps a partial download while the manifest still wants its content there.
TEST_F(StoreDownloadTest, SweepKeepsOnlyWantedPartialDownloads) {
  // The two hashes only need to differ and to have 64 hex digits.
  const std::string wantedHash(64, 'a'), goneHash(64, 'b');
  const std::string target = install() + "/data/game.pak";
  const std::string wanted = partialPathOf(target, wantedHash);
  const std::string gone = partialPathOf(target, goneHash);
  const std::string elsewhere = partialPathOf(install() + "/data/other.pak", wantedHash);
  for (const std::string& p : {wanted, gone, elsewhere}) test::writeFile(p, "verified bytes");
  // Partial downloads are judged by path and hash together. The one for other.pak goes even though
  // its hash is wanted, because the manifest lists no other.pak.
  removeStaleDownloads({{"data/game.pak", wantedHash}}, install());
  EXPECT_EQ(test::readFile(wanted), "verified bytes");
  EXPECT_FALSE(test::readFile(gone));
  EXPECT_FALSE(test::readFile(elsewhere));
}

}  // namespace
}  // namespace tovin
