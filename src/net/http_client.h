// An HTTPS client (GET only) on libcurl, with its own connection pool. The launcher makes
// one, in main, for the manifest and then the files. Safe to use from any number of
// threads at once: their requests run concurrently, over one HTTP/2 connection where the
// server speaks it, driven by one thread of the client's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  using Headers = std::vector<std::pair<std::string, std::string>>;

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
  // "request stopped", however stalled the transfer. Blocks the calling thread; a pull
  // stream over start() below.
  [[nodiscard]] Result<Response> get(std::string_view url, std::stop_token stop = {});

  // ---- The completion interface: many transfers, no thread of the caller's waiting ------
  //
  // One request and its response, driven by the client's one I/O thread, which tells a
  // Sink of what arrives. Every Sink call comes on that thread, one at a time across all
  // transfers of the client, so a sink needs no lock for its own state, but must return
  // quickly: while it runs, no transfer of the client moves. Hand decoding, hashing and
  // disk work to a pool.
  //
  // Back-pressure: onData either takes all it is given or none ("not now", false); the
  // transfer is then paused (the server held back by TCP or HTTP/2 flow control, nothing
  // buffered beyond libcurl's own) until Transfer::resume(), after which the same bytes
  // are given again. The server's silence does not count against a paused transfer.
  //
  // The end: onEnd comes exactly once for every transfer that start() returned, last of
  // the three, whatever ends it: the whole body given (OkStatus), a failure, cancel(),
  // the stop token, or the release of its handle. Failed before the final response's
  // headers came, its text reads 'Get "URL": cause', as get()'s errors do; after, the
  // cause alone ("unexpected EOF", "no data from the server for 60s", "request stopped"),
  // as a body read's errors do.
  class Sink {
   public:
    virtual ~Sink() = default;
    // The final response's status and header fields as received, in order (interim 1xx
    // answers are not told). At most once, before any data.
    virtual void onHeaders(int status, const Headers& headers) = 0;
    // Body bytes as the server sent them (a gzip Content-Encoding is not undone). True
    // takes them all; false takes none and pauses the transfer.
    virtual bool onData(const char* data, size_t size) = 0;
    virtual void onEnd(Status end) = 0;

    // For a sink that hands the body on to a reader elsewhere (get()'s pull stream):
    // since when the server's silence counts, or nothing while no one waits for it (a
    // reader that takes its time between reads is not the server's silence). The default
    // counts all the time the transfer is not paused.
    virtual std::optional<std::chrono::steady_clock::time_point> waitingSince() const {
      return std::chrono::steady_clock::time_point{};
    }
    // Whether all the sink was given has been consumed, asked once the transfer has ended
    // and its handle is released. One that was not (a body closed before its end) takes
    // its connection with it instead of leaving it to the next request.
    virtual bool consumedAll() const { return true; }
  };

  struct Impl;
  struct Exchange;  // the client's side of one transfer

  // The caller's handle on a started transfer; any thread, move-only. Its release (the
  // destructor) cancels a transfer that has not ended; the sink still hears its end.
  class Transfer {
   public:
    Transfer() = default;
    Transfer(Transfer&&) noexcept = default;
    Transfer& operator=(Transfer&& other) noexcept;
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // After onData said "not now": the transfer goes on, on the I/O thread. A resume of a
    // transfer that is not paused, or has ended, does nothing.
    void resume();
    // Ends the transfer within a moment, with "request stopped", unless it has ended.
    void cancel();

   private:
    friend class HttpClient;
    void release();
    std::shared_ptr<Impl> client_;
    std::shared_ptr<Exchange> exchange_;
  };

  // Sends one GET of `url` (any thread; it may block for a name look-up not made in the
  // last minute, within the connect limit). Redirects are not followed: the sink is told
  // the 3xx and its Location like any other response. The errors of a request that cannot
  // be made come back here, and the sink is then never called; every other outcome,
  // including a stop request, comes to onEnd. The sink lives until its end has been told
  // and the handle released: it must not own that handle.
  [[nodiscard]] Result<Transfer> start(std::string_view url, std::shared_ptr<Sink> sink,
                                       std::stop_token stop = {});

 private:
  std::shared_ptr<Impl> impl_;
};

// One small document fetched whole: the status is checked before the body is touched, and
// a body larger than `limit` is refused rather than held. For an index, a chunk's frame, a
// signature.
struct BoundedFetch {
  size_t limit = 0;
  Error tooLarge{"body too large"};  // returned once the body passes `limit`
  // The body of a response of this status is read to its end (up to 64 KiB) and dropped,
  // so that its connection serves the next request: the "not here" a caller expects.
  int drainStatus = 0;
  // Prefixes the errors of reading the body ("reading URL: cause"); empty leaves them as
  // the body read words them.
  std::string readContext;
  std::function<void(size_t)> received;  // told of each piece of the body as it arrives
  // A body that grows past `lockAbove` bytes first takes `large` (when given), so that
  // only one such body is held at a time.
  std::unique_lock<std::mutex>* large = nullptr;
  size_t lockAbove = 0;
};

// GETs `url`: a 200's body goes whole into `out` (whose capacity a caller may keep from
// one fetch to the next); for any other status `out` is left empty and the status is
// returned for the caller to judge. Errors: the request's, the body's, `tooLarge`.
[[nodiscard]] Result<int> fetchBounded(HttpClient& client, std::string_view url,
                                       const BoundedFetch& how, std::string& out,
                                       std::stop_token stop = {});

}  // namespace tovin
