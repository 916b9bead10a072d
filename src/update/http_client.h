// The one HTTPS client of the process (GET only), on libcurl. Safe to use from any
// thread; the launcher's two users (manifest, then files) never overlap.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/error.h"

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
};

class HttpClient {
 public:
  static HttpClient& shared();
  // Errors read 'Get "URL": cause', or 'parse "URL": cause' for a URL that cannot be sent.
  [[nodiscard]] Result<Response> get(std::string_view url);
};

}  // namespace tovin
