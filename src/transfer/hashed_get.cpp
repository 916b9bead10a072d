/*
 * Streams a 200 answer's body block by block to the caller's `take` and into a SHA-256, so the
 * digest covers exactly the bytes handed on.
 */
#include "transfer/hashed_get.h"

#include <memory>

#include "base/status_macros.h"

namespace tovin {

Result<HashedGet> getAndHash(HttpClient& client, const std::string& url, std::stop_token stop,
                             const std::function<Status()>& begin,
                             const std::function<Status(std::string_view)>& take,
                             std::string_view readContext, size_t blockSize) {
  ASSIGN_OR_RETURN(Response response, client.get(url, std::move(stop)));
  // The body closes when `response` goes, on every path below.
  HashedGet got{response.status, std::move(response.headers), ""};
  // A refusal returns with an empty digest and without calling `begin`, so nothing is made for it.
  if (got.status != 200) return got;
  RETURN_IF_ERROR(begin());
  Sha256 sha;
  std::unique_ptr<char[]> block(new char[blockSize]);
  for (;;) {
    Result<size_t> n = response.body->read(block.get(), blockSize);
    if (!n.ok()) {
      if (readContext.empty()) return n.error();
      return wrapError(std::string(readContext), n.error());
    }
    // A zero-byte read marks the body's end.
    if (*n == 0) break;
    sha.update(block.get(), *n);
    // An error from `take` ends the fetch without a digest.
    RETURN_IF_ERROR(take({block.get(), *n}));
  }
  ASSIGN_OR_RETURN(got.sha256, sha.finishHex());
  return got;
}

}  // namespace tovin
