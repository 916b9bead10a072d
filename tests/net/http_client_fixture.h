// What the HTTP client's tests share: the test server with its CA trusted, a client of
// the fixture's own, and small helpers for reading and shaping bodies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/http_client.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {

// A name below ".localhost" that is not "localhost" itself: it resolves to loopback
// (libnss-myhostname) but is not reached directly by rule, so a proxy can carry it.
inline constexpr const char* kProxiedHost = "tovin.localhost";

// The whole body, read `chunk` bytes at a time.
Result<std::string> readAll(Response& r, size_t chunk = 65536);

std::string gzipText(const std::string& plain);

// A TCP port on 127.0.0.1 that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  bool anyConnection();

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool resolvesToLoopback(const char* name);

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A fresh client reads the environment as it stands at its first request.
  Result<Response> get(const std::string& relative) { return client.get(server.url(relative)); }

  test::HttpsServer server{
      test::HttpsServer::Options{0, {kProxiedHost, "spread.test", "stalled.test"}, {}}};
  HttpClient client;
};

}  // namespace tovin
