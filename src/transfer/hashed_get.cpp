#include "transfer/hashed_get.h"

#include <memory>

namespace tovin {

Result<HashedGet> getAndHash(HttpClient& client, const std::string& url, std::stop_token stop,
                             const std::function<Status()>& begin,
                             const std::function<Status(std::string_view)>& take,
                             std::string_view readContext, size_t blockSize) {
  Result<Response> response = client.get(url, std::move(stop));
  if (!response.ok()) return response.error();
  // The body closes when `response` goes, on every path below.
  HashedGet got{response->status, std::move(response->headers), ""};
  if (got.status != 200) return got;
  if (Status begun = begin(); !begun.ok()) return begun.error();
  Sha256 sha;
  std::unique_ptr<char[]> block(new char[blockSize]);
  for (;;) {
    Result<size_t> n = response->body->read(block.get(), blockSize);
    if (!n.ok()) {
      if (readContext.empty()) return n.error();
      return wrapError(std::string(readContext), n.error());
    }
    if (*n == 0) break;
    sha.update(block.get(), *n);
    if (Status taken = take({block.get(), *n}); !taken.ok()) return taken.error();
  }
  Result<std::string> digest = sha.finishHex();
  if (!digest.ok()) return digest.error();
  got.sha256 = std::move(*digest);
  return got;
}

}  // namespace tovin
