// The HTTP client's requests: what it sends and where, the answers it returns, TLS, the
// trust store, HTTP/2, and use from several threads.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "net/http_client_fixture.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::HttpsServer;
using test::Route;
using namespace std::chrono_literals;

TEST_F(HttpClientTest, SendsOnlyTheFixedHeaders) {
  Route r;
  r.body = "hello";
  // The server sets a cookie, so the second request can show the client never sends it back.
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
    // The header list is compared whole, so an extra header or a different order fails.
    EXPECT_EQ(q.headers, expected);
  }
  // The body was read to its end, so the connection served again.
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
}

TEST_F(HttpClientTest, ServesADocumentRootBelowItsRoutes) {
  test::TempDir root;
  test::writeFile(root / "linux/dbc/a b.dbc", "dbc");
  test::writeFile(root / "manifest-linux.json", "[]");
  // A file next to the root, not inside it. It is requested below through .. to show the server
  // never serves outside its root.
  test::writeFile(root.path() + "-secret", "outside");
  server.setRoot(root.path());
  Route override;
  override.status = 503;
  // A route takes precedence over the file of the same name in the root.
  server.setRoute("/manifest-linux.json", override);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The path goes up from the root to its parent, then to the -secret file by the root folder's
  // last name.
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
    // 300, 304 and 305 carry a Location, yet each is returned as a response. The final loop checks
    // that no request went anywhere but /s.
    if (status == 300 || status == 304 || status == 305) r.headers = {{"Location", "/elsewhere"}};
    // 204 and 304 carry no body in HTTP, so none is set for them.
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
  // Spaces and non-ASCII bytes are escaped. Parentheses stay as written unless a space shares
  // their segment, and then all of them are escaped. Existing escapes are kept, except that %41
  // becomes A once the segment needs escaping. The fragment is never sent, and the query passes
  // through as written.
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
  // Each failure comes from parsing or from the scheme check, so the server saw nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, TlsFailures) {
  // A server whose CA this client does not trust.
  HttpsServer other;
  // other has its own CA, which SSL_CERT_FILE does not name.
  auto untrusted = client.get(other.url("f"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
  EXPECT_TRUE(other.requests().empty());

  // A trusted certificate that does not name the host asked for.
  ASSERT_TRUE(resolvesToLoopback("elsewhere.localhost"))
      << "names below .localhost must resolve to loopback: install libnss-myhostname";
  // Same server and certificate, reached by a name the certificate does not carry.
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
  // A new client, because the fixture's client has already loaded its trust store.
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
  // 200 headers of 8000 bytes each, about 1.6 MB. No single line is too long, but the block as a
  // whole is.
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
    // rfind at 0 checks only that the message starts with the request and the cause.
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
  // Of the three files, only this one is a usable CA, and it must load despite the other two.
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
  // The fixture's client loaded its store on the request above, so it goes on trusting only what
  // it found then.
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
  // A free port for nghttpd, which is started as a separate process.
  int port = test::unusedLoopbackPort();
  // nghttpd speaks nothing but HTTP/2: a client that did not negotiate it by ALPN fails.
  test::Child peer({nghttpd, "--address=127.0.0.1", "-d", root.path(), std::to_string(port),
                    server.keyFile(), server.certFile()});
  // Requests are sent only once nghttpd accepts connections.
  ASSERT_TRUE(test::waitFor([&] { return test::loopbackPortAccepts(port); }))
      << "nghttpd did not start";
  std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 2; ++i) {
    // The space in the file name must reach nghttpd escaped for the file to be found.
    auto resp = client.get(base + "dir/file a.bin");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto body = readAll(*resp, 4096);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_TRUE(*body == content);
  }
  auto missing = client.get(base + "nothing");
  ASSERT_TRUE(missing.ok());
  // A missing file is a 404 response, not an error.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, SafeFromSeveralThreads) {
  Route r;
  r.body = test::makeContent(200000);
  server.setRoute("/f", r);
  // Atomic because all three threads add to it.
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto resp = get("f");
        if (!resp.ok()) continue;
        // 777 bytes per read, so pieces end at no round boundary.
        auto body = readAll(*resp, 777);
        if (body.ok() && *body == r.body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 15 requests (3 threads of 5) must return the whole body.
  EXPECT_EQ(good, 15);
}

}  // namespace
}  // namespace tovin
