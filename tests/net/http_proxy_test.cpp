// The HTTP client through proxies, with tinyproxy as the real peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "net/http_client.h"
#include "net/http_client_fixture.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::HttpsServer;
using test::Route;
using namespace std::chrono_literals;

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
