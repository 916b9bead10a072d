// The HTTP client's redirects: how many, which, and what a redirect carries.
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

TEST_F(HttpClientTest, FollowsNineRedirectsAndStopsAtTheTenth) {
  // r1 -> r2 -> ... with relative, absolute-path and absolute Locations mixed.
  for (int i = 1; i <= 10; ++i) {
    Route r;
    r.status = std::vector<int>{301, 302, 303, 307, 308}[i % 5];
    std::string next = "r" + std::to_string(i + 1);
    r.headers = {{"Location", i % 3 == 0 ? server.url(next) : i % 3 == 1 ? next : "/" + next}};
    r.body = "moved";
    server.setRoute("/r" + std::to_string(i), r);
  }
  Route done;
  done.body = "arrived";
  server.setRoute("/r10", done);
  auto resp = get("r1");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(readAll(*resp).value(), "arrived");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 10u);
  EXPECT_FALSE(reqs[0].header("Referer"));
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, "/r" + std::to_string(i + 1));
    EXPECT_EQ(reqs[i].header("Referer"), server.url("r" + std::to_string(i)));
    // Small redirect bodies are read to their end: one connection carries the chain.
    EXPECT_EQ(reqs[i].connection, reqs[0].connection);
  }

  // One more redirect: the 10th redirect response ends the request, its Location as sent.
  Route more = done;
  more.status = 302;
  more.headers = {{"Location", "r11"}};
  server.setRoute("/r10", more);
  server.clearRequests();
  auto failed = get("r1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Get \"r11\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(HttpClientTest, RedirectRules) {
  SilentListener plain;
  std::string httpTarget = "http://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  Route toHttp;
  toHttp.status = 302;
  toHttp.headers = {{"Location", httpTarget}};
  server.setRoute("/to-http", toHttp);
  auto refused = get("to-http");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Get \"" + httpTarget + "\": redirect to a URL that is not https refused");
  EXPECT_FALSE(plain.anyConnection());

  Route bad;
  bad.status = 301;
  bad.headers = {{"Location", "/a%zz"}};
  server.setRoute("/bad", bad);
  auto unparsable = get("bad");
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().message(),
            "Get \"" + server.url("bad") +
                "\": invalid redirect location \"/a%zz\": invalid URL escape \"%zz\"");

  // A redirect without Location is the caller's to judge.
  Route bare;
  bare.status = 302;
  bare.body = "no location";
  server.setRoute("/bare", bare);
  auto resp = get("bare");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(readAll(*resp).value(), "no location");
}

TEST_F(HttpClientTest, RefererCarriesNoUserInformationAndNoCredentialsAreSent) {
  Route r;
  r.status = 307;
  r.headers = {{"Location", "b?q=1"}};
  server.setRoute("/a", r);
  std::string withUser =
      "https://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/a?x=1#frag";
  auto resp = client.get(withUser);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/b?q=1");
  EXPECT_EQ(reqs[1].header("Referer"), server.url("a?x=1"));
  for (const auto& q : reqs) EXPECT_FALSE(q.header("Authorization"));
}

TEST_F(HttpClientTest, LargeRedirectBodyIsNotReadToItsEnd) {
  Route r;
  r.status = 302;
  r.headers = {{"Location", "/target"}};
  r.body = std::string(4 << 20, 'x');
  server.setRoute("/big", r);
  server.setRoute("/target", Route{});
  auto resp = get("big");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The 4 MiB were not drained: the connection was closed and a new one opened.
  EXPECT_NE(reqs[1].connection, reqs[0].connection);
}

}  // namespace
}  // namespace tovin
