#include "update/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/https_server.h"
#include "support/test_support.h"
#include "update/test_names.h"

namespace tovin {
namespace {

using test::HttpsServer;
using test::Route;
using namespace std::chrono_literals;

// A name below ".localhost" that is not "localhost" itself: it resolves to loopback
// (libnss-myhostname) but is not reached directly by rule, so a proxy can carry it.
constexpr const char* kProxiedHost = "tovin.localhost";

Result<std::string> readAll(Response& r, size_t chunk = 65536) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.body->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string gzipText(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A TCP port on 127.0.0.1 that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  bool anyConnection() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool resolvesToLoopback(const char* name) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  bool ok = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(res);
  return ok;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clearNetworkSettings();
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  }

  // A fresh client reads the environment as it stands at its first request.
  Result<Response> get(const std::string& relative) { return client.get(server.url(relative)); }

  HttpsServer server{HttpsServer::Options{0, {kProxiedHost, "spread.test", "stalled.test"}, {}}};
  HttpClient client;
};

TEST_F(HttpClientTest, SendsOnlyTheFixedHeaders) {
  Route r;
  r.body = "hello";
  r.headers = {{"Set-Cookie", "a=b"}};
  server.setRoute("/f", r);
  for (int i = 0; i < 2; ++i) {
    auto resp = get("f");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(readAll(*resp).value(), "hello");
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.protocol, "HTTP/1.1");
    // No cookie comes back although the server set one; nothing else is added.
    test::HeaderList expected = {{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                 {"User-Agent", "Tovin-Launcher/" TOVIN_VERSION},
                                 {"Accept-Encoding", "gzip"}};
    EXPECT_EQ(q.headers, expected);
  }
  // The body was read to its end, so the connection served again.
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
}

TEST_F(HttpClientTest, ServesADocumentRootBelowItsRoutes) {
  test::TempDir root;
  test::writeFile(root / "linux/dbc/a b.dbc", "dbc");
  test::writeFile(root / "manifest-linux.json", "[]");
  test::writeFile(root.path() + "-secret", "outside");
  server.setRoot(root.path());
  Route override;
  override.status = 503;
  server.setRoute("/manifest-linux.json", override);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::string outside = "../" + root.path().substr(root.path().rfind('/') + 1) + "-secret";
  const Case kCases[] = {
      {"linux/dbc/a b.dbc", 200, "dbc"},
      {"manifest-linux.json", 503, ""},
      {"linux/missing", 404, "404 page not found\n"},
      {"linux", 404, "404 page not found\n"},
      {outside, 404, "404 page not found\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto resp = get(c.path);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(readAll(*resp).value(), c.body);
  }
  ::unlink((root.path() + "-secret").c_str());
}

TEST_F(HttpClientTest, StatusesOtherThanRedirectsAreResponses) {
  const int kStatuses[] = {200, 204, 206, 300, 302, 304, 305, 404, 500};
  for (int status : kStatuses) {
    SCOPED_TRACE(status);
    Route r;
    r.status = status;
    if (status == 300 || status == 304 || status == 305) r.headers = {{"Location", "/elsewhere"}};
    if (status != 204 && status != 304) r.body = "page " + std::to_string(status);
    server.setRoute("/s", r);
    auto resp = get("s");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(readAll(*resp).value(), r.body);
  }
  for (const auto& q : server.requests()) EXPECT_EQ(q.target, "/s");
}

TEST_F(HttpClientTest, PathsReachTheServerByTheUrlRules) {
  struct Case {
    std::string path, target;
  };
  const Case kCases[] = {
      {"dbc/a b.dbc", "/dbc/a%20b.dbc"},
      {"dbc/a(1).dbc", "/dbc/a(1).dbc"},
      {"dbc/a (1).dbc", "/dbc/a%20%281%29.dbc"},
      {"dbc/%41%2F", "/dbc/%41%2F"},
      {"dbc/%41 ", "/dbc/A%20"},
      {"file#part", "/file"},
      {"file?v=(2)&w", "/file?v=(2)&w"},
      {"file?", "/file?"},
      {"file?q=\"<>\"{}", "/file?q=\"<>\"{}"},
      {"d\xc3\xa9j\xc3\xa0.txt", "/d%C3%A9j%C3%A0.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    server.clearRequests();
    auto resp = get(c.path);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
}

TEST_F(HttpClientTest, UnsendableUrlsFailBeforeAnyConnection) {
  struct Case {
    std::string url, message;
  };
  std::string base = server.baseUrl();
  const Case kCases[] = {
      {base + "a%zz", "parse \"" + base + "a%zz\": invalid URL escape \"%zz\""},
      {base + "a%4", "parse \"" + base + "a%4\": invalid URL escape \"%4\""},
      {base + "a\x01", "parse \"" + base + "a\\x01\": invalid control character in URL"},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/a",
       "Get \"http://127.0.0.1:" + std::to_string(server.port()) +
           "/a\": unsupported protocol scheme \"http\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto resp = client.get(c.url);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), c.message);
  }
  EXPECT_TRUE(server.requests().empty());
}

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

TEST_F(HttpClientTest, TlsFailures) {
  // A server whose CA this client does not trust.
  HttpsServer other;
  auto untrusted = client.get(other.url("f"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
  EXPECT_TRUE(other.requests().empty());

  // A trusted certificate that does not name the host asked for.
  ASSERT_TRUE(resolvesToLoopback("elsewhere.localhost"))
      << "names below .localhost must resolve to loopback: install libnss-myhostname";
  auto wrongName =
      client.get("https://elsewhere.localhost:" + std::to_string(server.port()) + "/f");
  ASSERT_FALSE(wrongName.ok());
  EXPECT_NE(wrongName.error().message().find("elsewhere.localhost"), std::string::npos);
  EXPECT_NE(wrongName.error().message().find("subject name"), std::string::npos)
      << wrongName.error().message();
  EXPECT_TRUE(server.requests().empty());

  // With no trust store at all, nothing verifies, and nothing is accepted unverified.
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  HttpClient bare;
  auto noStore = bare.get(server.url("f"));
  ASSERT_FALSE(noStore.ok());
  EXPECT_EQ(
      noStore.error().message(),
      "Get \"" + server.url("f") + "\": no trusted certificates found to verify the server with");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, OversizedHeadersFailTheRequest) {
  Route block, line;
  for (int i = 0; i < 200; ++i)
    block.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(8000, 'h'));
  line.headers = {{"X-Long", std::string(200000, 'h')}};
  struct Case {
    std::string name;
    Route route;
    std::string cause;
  };
  const Case kCases[] = {
      {"block of 1.6 MB", block, "Too large response headers"},
      {"one line of 200 kB", line, "response header too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.setRoute("/huge", c.route);
    auto resp = get("huge");
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message().rfind("Get \"" + server.url("huge") + "\": " + c.cause, 0), 0u)
        << resp.error().message();
  }
}

TEST_F(HttpClientTest, TrustStoreFromFoldersAndLoadedOnce) {
  // SSL_CERT_FILE names nothing readable: only the folders of SSL_CERT_DIR count.
  test::TempDir certs;
  test::writeFile(certs / "not-a-cert.txt", "hello");
  // One damaged certificate on disk costs only itself, never the rest of the store.
  test::writeFile(certs / "damaged.pem",
                  "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
  test::copyFile(server.caFile(), certs / "test-ca.pem", 0644);
  ::setenv("SSL_CERT_FILE", (certs / "missing.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (std::string("/nonexistent:") + certs.path()).c_str(), 1);
  auto resp = get("f");
  ASSERT_TRUE(resp.ok()) << resp.error().message();

  // Changing the environment afterwards changes nothing for this client: another
  // server's CA named now is not loaded.
  HttpsServer other;
  ::setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto stale = client.get(other.url("f"));
  EXPECT_FALSE(stale.ok());
  // ...while a new client reads it.
  HttpClient fresh;
  auto read = fresh.get(other.url("f"));
  EXPECT_TRUE(read.ok()) << read.error().message();
}

TEST_F(HttpClientTest, SpeaksHttp2WhenTheServerOffersIt) {
  const char* nghttpd = "/usr/sbin/nghttpd";
  ASSERT_EQ(::access(nghttpd, X_OK), 0) << "nghttpd is missing: install nghttp2-server";
  test::TempDir root;
  std::string content = test::makeContent(300000);
  test::writeFile(root / "dir/file a.bin", content);
  int port = test::unusedLoopbackPort();
  // nghttpd speaks nothing but HTTP/2: a client that did not negotiate it by ALPN fails.
  test::Child peer({nghttpd, "--address=127.0.0.1", "-d", root.path(), std::to_string(port),
                    server.keyFile(), server.certFile()});
  ASSERT_TRUE(test::waitFor([&] { return test::loopbackPortAccepts(port); }))
      << "nghttpd did not start";
  std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 2; ++i) {
    auto resp = client.get(base + "dir/file a.bin");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto body = readAll(*resp, 4096);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_TRUE(*body == content);
  }
  auto missing = client.get(base + "nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

// Each limit is met by a peer that stays silent far longer than the limit, and every
// answer that must not trip a limit comes well inside it: a loaded machine delays both
// sides by seconds, never by the whole margin.
TEST_F(HttpClientTest, TimeLimits) {
  // TCP connects, the TLS handshake never gets an answer: a short limit is safe here, since
  // no answer can come late.
  HttpClient quickHandshake(HttpClient::Limits{5000ms, 300ms, 60000ms});
  SilentListener silent;
  auto handshake = quickHandshake.get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(handshake.ok());
  EXPECT_EQ(
      handshake.error().message(),
      "Get \"https://127.0.0.1:" + std::to_string(silent.port()) + "/\": TLS handshake timeout");

  // The real server's handshake gets the whole default limit; silence is what is measured.
  HttpClient quick(HttpClient::Limits{10000ms, 10000ms, 2000ms});
  // The server says nothing after the request...
  Route late;
  late.delayMs = 30000;
  server.setRoute("/late", late);
  auto noHeaders = quick.get(server.url("late"));
  ASSERT_FALSE(noHeaders.ok());
  EXPECT_EQ(noHeaders.error().message(),
            "Get \"" + server.url("late") + "\": no data from the server for 2s");

  // ...or only ever says it is still working on it.
  Route processing;
  processing.interimEveryMs = 10;
  server.setRoute("/processing", processing);
  auto interim = quick.get(server.url("processing"));
  ASSERT_FALSE(interim.ok());
  EXPECT_EQ(interim.error().message(),
            "Get \"" + server.url("processing") + "\": no data from the server for 2s");

  // ...or stops in the middle of the body.
  Route stalling;
  stalling.body = std::string(100000, 'x');
  stalling.stallAfter = 1000;
  server.setRoute("/stall", stalling);
  auto resp = quick.get(server.url("stall"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto body = readAll(*resp);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "no data from the server for 2s");

  // A slow but steady server is no silent one, though the whole body takes longer than
  // the limit: 20 small pieces a second for 3 s.
  Route slow;
  slow.body = std::string(6000, 's');
  slow.bytesPerSecond = 2000;
  server.setRoute("/slow", slow);
  auto steady = quick.get(server.url("slow"));
  ASSERT_TRUE(steady.ok()) << steady.error().message();
  auto steadyBody = readAll(*steady);
  ASSERT_TRUE(steadyBody.ok()) << steadyBody.error().message();
  EXPECT_EQ(steadyBody->size(), 6000u);
}

// The download worker's owner stops it mid-file; a stalled server must not hold it for the
// minute of silence it would otherwise take.
TEST_F(HttpClientTest, AStopRequestEndsAStalledRequestOrBody) {
  Route late, stalling;
  late.delayMs = 30000;
  stalling.body = std::string(100000, 'x');
  stalling.stallAfter = 1000;
  server.setRoute("/late", late);
  server.setRoute("/stall", stalling);

  std::stop_source before;
  before.request_stop();
  auto refused = client.get(server.url("stall"), before.get_token());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Get \"" + server.url("stall") + "\": request stopped");

  std::stop_source waiting;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    waiting.request_stop();
  });
  auto noAnswer = client.get(server.url("late"), waiting.get_token());
  ASSERT_FALSE(noAnswer.ok());
  EXPECT_EQ(noAnswer.error().message(), "Get \"" + server.url("late") + "\": request stopped");
  stopper.join();

  std::stop_source reading;
  auto resp = client.get(server.url("stall"), reading.get_token());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  std::jthread bodyStopper([&] {
    std::this_thread::sleep_for(200ms);
    reading.request_stop();
  });
  auto body = readAll(*resp);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "request stopped");

  // The system's resolver cannot be interrupted; the request is not held by it.
  test::answerName("stalled.test", {{"127.0.0.1"}, 20s});
  const std::string stalledUrl = "https://stalled.test:" + std::to_string(server.port()) + "/";
  std::stop_source lookingUp;
  std::jthread lookUpStopper([&] {
    std::this_thread::sleep_for(200ms);
    lookingUp.request_stop();
  });
  const auto asked = std::chrono::steady_clock::now();
  auto noAddress = client.get(stalledUrl, lookingUp.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ASSERT_FALSE(noAddress.ok());
  EXPECT_EQ(noAddress.error().message(), "Get \"" + stalledUrl + "\": request stopped");
}

// An address on the server's port that never answers a connection: a listener whose
// one-place queue is taken, so the system drops every further SYN unanswered.
class Blackhole {
 public:
  Blackhole(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0) {
      ADD_FAILURE() << "cannot listen on " << address << ":" << port;
      return;
    }
    // Connections fill the queue until one is left unanswered.
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) return;
    }
    ADD_FAILURE() << address << ":" << port << " keeps answering";
  }
  ~Blackhole() {
    for (int c : fillers_) ::close(c);
    ::close(listener_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
};

// The name look-up and the TCP connection share one limit; each address of the host gets
// an equal share of the time left, at least 2 s while that much is left, so that addresses
// that never answer cannot keep the request from one that does.
TEST_F(HttpClientTest, AddressesShareTheConnectTimeAndTheLookUpCountsTowardsIt) {
  Blackhole two("127.0.0.2", server.port()), three("127.0.0.3", server.port());
  test::answerName("spread.test", {{"127.0.0.2", "127.0.0.3", "127.0.0.1"}});
  server.setRoute("/", test::body("reached"));
  test::answerName("stalled.test", {{"127.0.0.1"}, 20s});
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    const char* host;
    bool reached;
  };
  const Case kCases[] = {
      {"2 s for each silent address, then the server's", 6000ms, "spread.test", true},
      {"no share under 2 s: nothing is left for the third", 4000ms, "spread.test", false},
      {"a look-up that stalls", 2000ms, "stalled.test", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient limited(HttpClient::Limits{c.limit});
    const std::string url =
        std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/";
    const auto asked = std::chrono::steady_clock::now();
    auto resp = limited.get(url);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (c.reached) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": no connection within " +
                                            std::to_string(c.limit.count() / 1000) + "s");
      EXPECT_LT(took, c.limit + 4s);
    }
  }
}

TEST_F(HttpClientTest, SafeFromSeveralThreads) {
  Route r;
  r.body = test::makeContent(200000);
  server.setRoute("/f", r);
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto resp = get("f");
        if (!resp.ok()) continue;
        auto body = readAll(*resp, 777);
        if (body.ok() && *body == r.body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 15);
}

// The store build's engine keeps tens of requests in flight from as many threads: they
// must run at once, each under its own time limits, and one caller's stop or stalled
// server must not hold up the others.
TEST_F(HttpClientTest, ConcurrentRequestsRunAtOnceEachUnderItsOwnLimits) {
  HttpClient quick(HttpClient::Limits{30000ms, 10000ms, 10000ms});
  Route late = test::body(test::makeContent(100000));
  late.delayMs = 3000;
  server.setRoute("/late", late);
  Route stalling;
  stalling.body = std::string(100000, 'x');
  stalling.stallAfter = 1000;
  server.setRoute("/stall", stalling);
  Route never;
  never.delayMs = 60000;
  server.setRoute("/never", never);

  constexpr int kLate = 8;
  std::atomic<int> good = 0;
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::string stallError, stopError;
  std::stop_source stopping;
  const auto began = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> lastLate{};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kLate; ++i) {
      threads.emplace_back([&] {
        auto resp = quick.get(server.url("late"));
        auto content = resp.ok() ? readAll(*resp, 4096) : Result<std::string>(resp.error());
        if (content.ok() && *content == late.body) {
          ++good;
          lastLate = std::max(lastLate.load(), std::chrono::steady_clock::now() - began);
        } else {
          std::lock_guard lock(failuresMutex);
          failures.push_back(content.ok() ? "wrong content" : content.error().message());
        }
      });
    }
    threads.emplace_back([&] {
      auto resp = quick.get(server.url("stall"));
      if (!resp.ok()) return;
      auto content = readAll(*resp);
      stallError = content.ok() ? "no error" : content.error().message();
    });
    threads.emplace_back([&] {
      auto resp = quick.get(server.url("never"), stopping.get_token());
      stopError = resp.ok() ? "no error" : resp.error().message();
    });
    std::this_thread::sleep_for(300ms);
    stopping.request_stop();
  }
  EXPECT_EQ(good, kLate) << ::testing::PrintToString(failures);
  EXPECT_EQ(stallError, "no data from the server for 10s");
  EXPECT_EQ(stopError, "Get \"" + server.url("never") + "\": request stopped");
  // One after another the late answers would take 24 seconds.
  EXPECT_LT(lastLate.load(), 15s);
}

// ---- Proxies, with tinyproxy as the real peer --------------------------------------

class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& credentials) : port_(test::unusedLoopbackPort()) {
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 20\n";
    if (!credentials.empty()) conf += "BasicAuth " + credentials + "\n";
    test::writeFile(dir_ / "tinyproxy.conf", conf);
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{kPath, "-d", "-c", dir_ / "tinyproxy.conf"});
    if (!test::waitFor([&] { return test::loopbackPortAccepts(port_); }))
      ADD_FAILURE() << "tinyproxy did not start";
  }
  ~Tinyproxy() {
    ::kill(child_->pid(), SIGTERM);
    child_->wait(5s);
  }
  int port() const { return port_; }
  std::string log() {
    // Its log lines arrive on standard error; give it a moment to write them.
    std::this_thread::sleep_for(200ms);
    ::kill(child_->pid(), SIGTERM);
    child_->wait(5s);
    return child_->stdoutText() + child_->stderrText();
  }
  static constexpr const char* kPath = "/usr/bin/tinyproxy";

 private:
  test::TempDir dir_;
  int port_;
  std::unique_ptr<test::Child> child_;
};

class ProxyTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_EQ(::access(Tinyproxy::kPath, X_OK), 0) << "tinyproxy is missing: install tinyproxy";
    ASSERT_TRUE(resolvesToLoopback(kProxiedHost))
        << kProxiedHost << " must resolve to loopback: install libnss-myhostname";
    target = "https://" + std::string(kProxiedHost) + ":" + std::to_string(server.port()) + "/f";
    Route r;
    r.body = "through";
    server.setRoute("/f", r);
  }
  std::string target;
};

TEST_F(ProxyTest, TunnelsThroughAnHttpProxyWithCredentials) {
  Tinyproxy proxy("tovin s3cret");
  ::setenv("https_proxy", ("tovin:s3cret@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto resp = client.get(target);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(readAll(*resp).value(), "through");
  ASSERT_EQ(server.requests().size(), 1u);
  // The server saw the request inside the tunnel; the proxy saw only CONNECT.
  EXPECT_EQ(server.requests()[0].header("Host"),
            std::string(kProxiedHost) + ":" + std::to_string(server.port()));
  std::string log = proxy.log();
  EXPECT_NE(log.find("CONNECT " + std::string(kProxiedHost)), std::string::npos) << log;
}

// A proxy that must first dial the server answers CONNECT late: that time belongs to
// reaching the server, and the TLS handshake limit starts only once the tunnel stands.
TEST_F(ProxyTest, TimeToOpenTheTunnelCountsAsConnectingNotAsTlsHandshake) {
  struct Case {
    const char* name;
    int connectDelayMs;
    std::string expectedError;  // empty: the request succeeds
  };
  const Case kCases[] = {
      {"CONNECT answered after 1s, within the 2s to connect", 1000, ""},
      {"CONNECT answered after 4s", 4000, "no connection within 2s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::Child proxy({"/usr/bin/python3",
                       std::string(TESTS_SOURCE_DIR) + "/support/slow_connect_proxy.py",
                       std::to_string(c.connectDelayMs)});
    ASSERT_TRUE(test::waitFor([&] { return proxy.stdoutText().find('\n') != std::string::npos; }));
    const std::string port = std::to_string(std::stoi(proxy.stdoutText()));
    ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + port).c_str(), 1);
    HttpClient quick(HttpClient::Limits{2000ms, 300ms, 5000ms});
    auto resp = quick.get(target);
    if (c.expectedError.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(readAll(*resp).value(), "through");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), "Get \"" + target + "\": " + c.expectedError);
    }
  }
}

TEST_F(ProxyTest, WrongCredentialsFailTheRequest) {
  Tinyproxy proxy("tovin s3cret");
  ::setenv("HTTPS_PROXY", ("http://tovin:wrong@127.0.0.1:" + std::to_string(proxy.port())).c_str(),
           1);
  auto resp = client.get(target);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("CONNECT tunnel failed"), std::string::npos)
      << resp.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProxyTest, NoProxyAndLoopbackGoDirectly) {
  // The proxy is a port where nothing answers: only a direct request can succeed.
  SilentListener dead;
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(dead.port())).c_str(), 1);
  std::string noProxy = " example.org , TOVIN.localhost:" + std::to_string(server.port()) + ",";
  ::setenv("no_proxy", noProxy.c_str(), 1);
  auto viaNoProxy = client.get(target);
  ASSERT_TRUE(viaNoProxy.ok()) << viaNoProxy.error().message();
  auto loopback = client.get(server.url("f"));
  ASSERT_TRUE(loopback.ok()) << loopback.error().message();
  EXPECT_FALSE(dead.anyConnection());
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tovin
