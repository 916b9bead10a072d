// The store engine's commit puts a file in place as downloadFile does: one that replaces
// an existing file keeps that file's permission bits, whichever way its bytes came (as
// one chunk, or through its index).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "store/cutter.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/store_support.h"
#include "support/test_support.h"
#include "transfer/store_download.h"

namespace tovin {
namespace {

TEST(StoreCommit, AReplacedFileKeepsItsPermissionBits) {
  test::clearNetworkSettings();
  test::HttpsServer server;
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  test::TempDir release;
  server.setRoot(release.path());
  HttpClient client;
  const UpdateServer update{client, server.baseUrl()};
  const std::string small = test::makeContent(1000, 3);
  const std::string large = test::makeContent(store::kMaxChunk * 3, 4);
  ASSERT_GE(test::chunksOf(large).size(), 2u);
  struct Case {
    const char* name;
    std::string content;
    mode_t before;
    mode_t after;
  };
  const Case kCases[] = {
      {"read-only, one chunk", small, 0444, 0444},
      {"read-only, through its index", large, 0444, 0444},
      {"no bits at all: owner read only, for the next check", small, 0000, 0400},
      {"owner read only, others more", small, 0455, 0455},
      {"executable", large, 0751, 0751},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir install;
    const std::string path = "data/game.pak";
    test::writeFile(release / path, c.content);
    test::storeFile(release.path(), path);
    const std::string local = install / path;
    test::writeFile(local, "old copy", c.before);
    Status s = downloadFromStore(update, {}, {{local, path, test::sha256Hex(c.content)}}, {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(test::readFile(local), c.content);
    EXPECT_EQ(test::fileMode(local), c.after);
  }
}

}  // namespace
}  // namespace tovin
