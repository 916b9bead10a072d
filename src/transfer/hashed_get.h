// One file fetched whole and hashed as it streams in: the download and the tool's verify.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "net/http_client.h"

namespace tovin {

struct HashedGet {
  int status = 0;  // of the final response
  std::vector<std::pair<std::string, std::string>> headers;
  std::string sha256;  // of the body, in lower-case hex; empty unless the status is 200
};

// GETs `url`. Unless the answer is 200, returns at once with its status. Else calls `begin`
// once, then hands each block of the body, of at most `blockSize` bytes, to `take` as it
// arrives, while hashing it. Errors of the request, `begin` and `take` come back as they
// are; those of reading the body wrapped in `readContext` when it is given.
[[nodiscard]] Result<HashedGet> getAndHash(HttpClient& client, const std::string& url,
                                           std::stop_token stop,
                                           const std::function<Status()>& begin,
                                           const std::function<Status(std::string_view)>& take,
                                           std::string_view readContext = {},
                                           size_t blockSize = kHashBlockSize);

}  // namespace tovin
