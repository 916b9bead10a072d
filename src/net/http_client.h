// An HTTPS client (GET only) on libcurl, with its own connection pool. The launcher makes
// one, in main, for the manifest and then the files. Safe to use from any number of
// threads at once: their requests run concurrently, over one HTTP/2 connection where the
// server speaks it, driven by one thread of the client's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovin {

// A response body as it arrives. Closed by its destructor; a body read to its end
// leaves its connection in the pool for the next request.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Up to `size` decoded bytes; 0 at the end of the body.
  [[nodiscard]] virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

struct Response {
  int status = 0;
  std::unique_ptr<ResponseBody> body;
  // The final response's header fields, as received, in order (for the publisher's
  // checks of how a server caches; the launcher itself looks at none of them).
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpClient {
 public:
  // Time limits of one request. Only tests pass other values than these.
  struct Limits {
    std::chrono::milliseconds connect{30000};  // name look-up and TCP connection
    std::chrono::milliseconds tlsHandshake{10000};
    std::chrono::milliseconds silence{60000};  // no byte of headers or body arrived
    std::chrono::milliseconds idle{90000};     // an unused connection is closed after this
  };

  // A client of its own, with its own connection pool; it reads the trust store and
  // the proxy settings from the environment at its first request.
  HttpClient();
  explicit HttpClient(Limits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Errors read 'Get "URL": cause', or 'parse "URL": cause' for a URL that cannot be sent.
  // Redirects are followed; every other status is returned as a response. Once `stop` is
  // requested the request, and any read of its body, fails within a moment with
  // "request stopped", however stalled the transfer.
  [[nodiscard]] Result<Response> get(std::string_view url, std::stop_token stop = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovin
