// The HTTP client's response bodies and the connections they leave: closed early, idle,
// gzip, broken, read in small pieces, and a kept connection the server closed.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_client_fixture.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::HttpsServer;
using test::Route;
using namespace std::chrono_literals;

// Only a body read to its end leaves its connection for the next request; a small one that
// libcurl had already received in full counts as closed early too.
TEST_F(HttpClientTest, BodyClosedBeforeItsEndTakesItsConnectionWithIt) {
  struct Case {
    const char* name;
    size_t bodySize, readBeforeClosing;
    bool reused;
  };
  const Case kCases[] = {
      {"small body read to its end", 1000, 1000, true},
      {"small body, whole in the client, closed early", 1000, 10, false},
      {"large body closed early", 8 << 20, 10, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient fresh;
    server.clearRequests();
    Route r;
    r.body = std::string(c.bodySize, 'b');
    server.setRoute("/body", r);
    server.setRoute("/next", Route{});
    {
      auto resp = fresh.get(server.url("body"));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      std::string part(c.readBeforeClosing, '\0');
      size_t got = 0;
      while (got < part.size()) {
        auto n = resp->body->read(part.data() + got, part.size() - got);
        ASSERT_TRUE(n.ok() && *n > 0);
        got += *n;
      }
      if (c.readBeforeClosing == c.bodySize) {
        char end;
        ASSERT_EQ(resp->body->read(&end, 1).value(), 0u);
      }
    }
    ASSERT_TRUE(fresh.get(server.url("next")).ok());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].connection == reqs[0].connection, c.reused);
  }
}

// The selection window may wait on the user for hours; the connection the manifest came
// over must not stay open all that time.
TEST_F(HttpClientTest, IdleConnectionsAreClosedWhileTheClientIsNotUsed) {
  HttpClient quickIdle(HttpClient::Limits{30000ms, 10000ms, 60000ms, 1000ms});
  server.setRoute("/f", Route{});
  auto resp = quickIdle.get(server.url("f"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ(readAll(*resp).value(), "");
  resp->body.reset();
  EXPECT_EQ(server.openConnections(), 1);
  EXPECT_TRUE(test::waitFor([&] { return server.openConnections() == 0; }, 5s));
  // The client goes on as before, on a new connection.
  auto again = quickIdle.get(server.url("f"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(server.openConnections(), 1);
}

TEST_F(HttpClientTest, GzipBodiesAreInflatedOtherCodingsPassThrough) {
  std::string plain = test::makeContent(100000) + std::string(300000, 'a');
  std::string packed = gzipText(plain);
  struct Case {
    std::string coding;
    bool chunked;
    std::string expected;
  };
  const Case kCases[] = {
      {"gzip", false, plain},
      {"GZip", true, plain},
      {"GZIP", false, plain},
      {"br", false, packed},
      {"gzip, identity", false, packed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.coding);
    Route r;
    r.body = packed;
    r.chunked = c.chunked;
    r.headers = {{"Content-Encoding", c.coding}};
    server.setRoute("/z", r);
    auto resp = get("z");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto body = readAll(*resp, 1000);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_TRUE(*body == c.expected) << body->size() << " bytes";
  }
  // Two members one after another are one body; an empty gzip body is empty.
  Route two;
  two.body = gzipText("first ") + gzipText("second");
  two.headers = {{"Content-Encoding", "gzip"}};
  server.setRoute("/two", two);
  auto resp = get("two");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(readAll(*resp).value(), "first second");
  Route empty;
  empty.headers = {{"Content-Encoding", "gzip"}};
  server.setRoute("/empty", empty);
  auto none = get("empty");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(readAll(*none).value(), "");
}

TEST_F(HttpClientTest, BrokenBodiesFailTheRead) {
  std::string plain = test::makeContent(200000);
  struct Case {
    std::string name;
    Route route;
    std::string error;
  };
  Route cut;
  cut.body = plain;
  cut.cutAfter = 50000;
  Route cutGzip;
  cutGzip.body = gzipText(plain);
  cutGzip.headers = {{"Content-Encoding", "gzip"}};
  cutGzip.cutAfter = 1000;
  Route corrupt;
  corrupt.body = "not gzip at all";
  corrupt.headers = {{"Content-Encoding", "gzip"}};
  Route truncatedGzip;
  truncatedGzip.body = gzipText(plain).substr(0, 5000);
  truncatedGzip.headers = {{"Content-Encoding", "gzip"}};
  const Case kCases[] = {
      {"cut plain body", cut, "unexpected EOF"},
      {"cut gzip body", cutGzip, "unexpected EOF"},
      {"gzip member ends early", truncatedGzip, "unexpected EOF"},
      {"not gzip", corrupt, "gzip: incorrect header check"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.setRoute("/broken", c.route);
    auto resp = get("broken");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto body = readAll(*resp);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), c.error);
  }
}

TEST_F(HttpClientTest, LargeBodyReadInSmallPieces) {
  // More than the client buffers before it pauses the transfer.
  std::string big = test::makeContent(6 << 20);
  Route r;
  r.body = big;
  server.setRoute("/big", r);
  auto resp = get("big");
  ASSERT_TRUE(resp.ok());
  auto body = readAll(*resp, 1000);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_TRUE(*body == big);
}

TEST_F(HttpClientTest, KeptConnectionClosedByTheServerIsReplacedOrResentOnce) {
  // The server closes after answering, unannounced: the next request needs a new connection.
  Route closing;
  closing.body = "one";
  closing.closeAfter = true;
  server.setRoute("/one", closing);
  // The server drops a request that arrives on a kept connection without answering: the
  // client must send it once more, on a new connection.
  Route dropped;
  dropped.body = "two";
  dropped.drop = Route::Drop::onReusedConnection;
  server.setRoute("/two", dropped);
  server.setRoute("/plain", Route{});

  auto first = get("one");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(readAll(*first).value(), "one");
  auto second = get("plain");
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(readAll(*second).ok());
  auto third = get("two");
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(readAll(*third).value(), "two");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[1].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].target, "/two");
  EXPECT_EQ(reqs[2].connection, reqs[1].connection);  // the kept one, dropped
  EXPECT_EQ(reqs[3].target, "/two");
  EXPECT_EQ(reqs[3].indexOnConnection, 0);  // sent again, on a fresh connection
}

TEST_F(HttpClientTest, RequestOnAFreshConnectionIsNeverResent) {
  Route dropped;
  dropped.drop = Route::Drop::always;
  server.setRoute("/gone", dropped);
  auto resp = get("gone");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().rfind("Get \"" + server.url("gone") + "\": ", 0), 0u)
      << resp.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tovin
