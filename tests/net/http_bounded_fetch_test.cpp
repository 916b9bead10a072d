// The one bounded fetch: the status judged before the body, the limit held, a refusal's
// short body read so that its connection serves again.
#include <gtest/gtest.h>

#include <string>

#include "net/http_client.h"
#include "net/http_client_fixture.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::Route;

TEST_F(HttpClientTest, BoundedFetchReadsWholeBodiesUpToTheLimit) {
  constexpr size_t kLimit = 100000;
  Route missing;
  missing.status = 404;
  missing.body = "not here";
  server.setRoute("/missing", missing);
  Route failing;
  failing.status = 500;
  failing.body = "broken";
  server.setRoute("/failing", failing);
  Route cut;
  cut.body = std::string(50000, 'c');
  cut.cutAfter = 1000;
  server.setRoute("/cut", cut);
  server.setRoute("/within", test::body(std::string(kLimit, 'w')));
  server.setRoute("/over", test::body(std::string(kLimit + 1, 'o')));
  server.setRoute("/far-over", test::body(std::string(4 * kLimit, 'f')));
  server.setRoute("/next", Route{});
  struct Case {
    const char* path;
    std::string result;  // the status, or the error's text
    size_t bodySize;
    // Whether the next request goes over the same connection; a body refused at its very
    // last byte may or may not have been whole in the client by then.
    enum class Next { kept, closed, either } next;
  };
  using enum Case::Next;
  const Case kCases[] = {
      {"within", "200", kLimit, kept},
      {"over", "too large", 0, either},
      {"far-over", "too large", 0, closed},
      {"missing", "404", 0, kept},    // drained: its connection serves again
      {"failing", "500", 0, closed},  // left unread
      {"cut", "reading: unexpected EOF", 0, closed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpClient fresh;
    server.clearRequests();
    size_t told = 0;
    BoundedFetch how;
    how.limit = kLimit;
    how.tooLarge = Error("too large");
    how.drainStatus = 404;
    how.readContext = "reading";
    how.received = [&](size_t n) { told += n; };
    std::string out = "left over";
    Result<int> got = fetchBounded(fresh, server.url(c.path), how, out);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().message(), c.result);
    EXPECT_EQ(out.size(), c.bodySize);
    if (c.bodySize > 0) {
      EXPECT_EQ(told, c.bodySize);
    }
    ASSERT_TRUE(fresh.get(server.url("next")).ok());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    if (c.next != either) {
      EXPECT_EQ(reqs[1].connection == reqs[0].connection, c.next == kept);
    }
  }
}

}  // namespace
}  // namespace tovin
