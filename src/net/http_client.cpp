// The HTTPS client on libcurl's multi interface. libcurl does TLS, HTTP/2, keep-alive,
// the connection pool and the resend on a dead reused connection; the URL text rules,
// redirects, proxy selection, the trust store, gzip and the error texts are ours, so the
// server sees the same requests whatever libcurl's own defaults are.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/free_with.h"
#include "base/quote.h"
#include "base/status_macros.h"
#include "net/gzip_body.h"
#include "net/name_lookup.h"
#include "net/proxy.h"
#include "net/trust_store.h"
#include "net/url.h"

namespace tovin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUserAgent = "Tovin-Launcher/" TOVIN_VERSION;
constexpr int kMaxRequests = 10;             // the first one and 9 redirects
constexpr size_t kRedirectBodyLimit = 2048;  // read of a redirect body before closing it
constexpr size_t kBufferLimit = 256 * 1024;  // body bytes held before the transfer pauses
constexpr long kPoolSize = 100;
constexpr milliseconds kPollSlice{100};
constexpr milliseconds kLeastShare{2000};   // of the connect time, for each address
constexpr milliseconds kLookupKept{60000};  // a host's addresses serve this long
constexpr long kTlsVersions =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);

using CurlEasy = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using Slist = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using CertStore = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;

std::string durationText(milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s"
                               : std::to_string(d.count()) + "ms";
}

// libcurl's failures in our words, in one place. A refused option is named: a libcurl
// that does not know one of ours (an older version) must fail the request, never send it
// with less protection than intended.
Error curlError(CURLcode code) {
  return Error(ErrorKind::Network, curl_easy_strerror(code));
}
Error curlError(CURLMcode code) {
  return Error(ErrorKind::Network, curl_multi_strerror(code));
}
Error optionRefused(CURLoption option, CURLcode code) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  return Error("libcurl refused option " +
               (known != nullptr ? "CURLOPT_" + std::string(known->name)
                                 : "#" + std::to_string(static_cast<int>(option))) +
               ": " + curl_easy_strerror(code));
}

Error requestError(const std::string& url, Error cause) {
  return wrapError("Get " + text::quoteText(url), std::move(cause));
}

// The probe count is the one keep-alive setting this libcurl has no option for.
int setSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int probes = 9;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

struct GlobalInit {
  CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
};

// libcurl's one-time set-up, done by the first client; its result fails every request.
CURLcode globalInit() {
  static GlobalInit init;
  return init.code;
}

}  // namespace
// ---- One transfer: one request and its response ----------------------------------

namespace {

// Where a transfer is. Only the I/O thread reads or changes it, through moveTo() alone.
enum class Stage {
  queued,      // made by start(), not yet in the multi handle
  requesting,  // in the multi handle; the final response's headers not yet told
  receiving,   // headers told; the body goes to the sink
  paused,      // the sink said "not now"
  ended,       // its end told; still in the multi handle, which knows its connection
  removed,     // its end told, out of the multi handle
};

[[maybe_unused]] constexpr bool canMove(Stage from, Stage to) {
  switch (from) {
    case Stage::queued:
      return to == Stage::requesting || to == Stage::removed;
    case Stage::requesting:
      return to == Stage::receiving || to == Stage::ended || to == Stage::removed;
    case Stage::receiving:
      return to == Stage::paused || to == Stage::ended || to == Stage::removed;
    case Stage::paused:
      return to == Stage::receiving || to == Stage::ended || to == Stage::removed;
    case Stage::ended:
      return to == Stage::removed;
    case Stage::removed:
      return false;
  }
  return false;
}

}  // namespace

// Made by start() on the caller's thread and handed, whole, to the I/O thread, which alone
// reads and changes it from then on and alone calls libcurl on it. The caller's handle
// only posts commands about it.
struct HttpClient::Exchange {
  CurlEasy easy;
  Slist headerList;
  Slist resolveList;  // the addresses we looked up, handed to libcurl
  std::string url;    // for messages
  std::stop_token stop;
  std::shared_ptr<Sink> sink;
  milliseconds connectLimit{};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Clock::time_point started = Clock::now(), lastByte = Clock::now(), resumed{};
  // One per address tried, each given its share of the connect time when it was opened.
  struct Attempt {
    curl_socket_t fd;
    ino_t inode;  // the number may be another socket's once libcurl has closed this one
    Clock::time_point opened;
    Clock::duration share;
    bool givenUp = false;
  };
  std::vector<Attempt> attempts;
  size_t addressCount = 1;                         // of the host dialled: the server, or the proxy
  bool tunnelled = false;                          // through an HTTP(S) proxy's CONNECT
  std::optional<Clock::time_point> serverReached;  // TCP up, or the tunnel standing

  Stage stage = Stage::queued;
  long status = 0;
  Headers headers;  // of the final response
  CURLcode result = CURLE_OK;

  void moveTo(Stage next) {
    assert(canMove(stage, next));
    stage = next;
  }
  bool inFlight() const {
    return stage == Stage::requesting || stage == Stage::receiving || stage == Stage::paused;
  }
  void tellHeaders() {
    moveTo(Stage::receiving);
    sink->onHeaders(static_cast<int>(status), headers);
  }
  // What the sink hears at the end: `cause` when something other than libcurl ended it.
  Status endStatus(const std::optional<Error>& cause) const;
  Error failure(const std::optional<Error>& cause) const;
  Error bodyFailure(const std::optional<Error>& cause) const;
  void discardConnection();

  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  bool stillOpen(const Attempt& a) const;
  bool connected(const Attempt& a) const;
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
};

Error HttpClient::Exchange::failure(const std::optional<Error>& cause) const {
  if (cause) return *cause;
  // libcurl refuses a header line over 100 KiB as if memory had run out.
  if (result == CURLE_OUT_OF_MEMORY && stage == Stage::requesting) {
    return Error(ErrorKind::Network, "response header too large");
  }
  if (errorBuffer[0] != '\0') return Error(ErrorKind::Network, errorBuffer);
  return curlError(result);
}

// A body that stopped short reads as one error, whatever the protocol said.
Error HttpClient::Exchange::bodyFailure(const std::optional<Error>& cause) const {
  if (!cause && (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                 result == CURLE_HTTP2_STREAM)) {
    return Error(ErrorKind::Network, "unexpected EOF");
  }
  return failure(cause);
}

Status HttpClient::Exchange::endStatus(const std::optional<Error>& cause) const {
  const bool responded = stage != Stage::queued && stage != Stage::requesting && status != 0;
  if (!responded) return requestError(url, failure(cause));
  if (cause || result != CURLE_OK) return bodyFailure(cause);
  return OkStatus();
}

// One thread per client drives every transfer through libcurl's multi interface, and calls
// the sinks, holding no lock while it does: the mutex guards only the commands other
// threads post (and the name look-ups they share), so a sink may start, resume, cancel and
// release transfers itself.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(Limits l) : limits(l) {
    if (globalInit() == CURLE_OK) openPool();
  }
  ~Impl();

  struct Command {
    enum class Kind { add, resume, cancel, release } kind;
    std::shared_ptr<Exchange> exchange;
  };

  Limits limits;
  std::mutex mutex;
  CurlMulti multi;  // replaced, under `mutex`, only by the I/O thread
  std::once_flag configOnce;
  std::string trustStore;
  // The same certificates, parsed as they were read. Given to libcurl as text, they were
  // parsed again for every connection, tens of milliseconds of the I/O thread's time with
  // a system's bundle, paid dozens of times in a row when a busy server closed its
  // connection (or served no HTTP/2, and each request in flight had a connection).
  CertStore certStore;
  std::optional<ProxySelector> proxies;
  // Under `mutex`: addresses found for "host:port", and when.
  std::map<std::string, std::pair<std::vector<std::string>, Clock::time_point>> lookups;
  // Under `mutex`: what callers asked for, in order, until the I/O thread takes it.
  std::vector<Command> commands;
  std::condition_variable_any ioWake;
  std::jthread io;  // started with the first transfer, under `mutex`

  // The I/O thread's own: every transfer from its hand-over until its handle is released,
  // and when the last one went. libcurl closes an over-age connection only when it looks
  // for one to reuse, so a client left unused (the selection window waiting on the user)
  // would keep its connections for as long as that lasts; the I/O thread closes them once
  // they have been idle long enough.
  std::vector<std::shared_ptr<Exchange>> live;
  bool poolInUse = false;  // connections may be open
  Clock::time_point lastActivity = Clock::now();
  std::optional<Error> pollFailed;

  // A pool that libcurl could not make leaves `multi` empty; the next request fails.
  void openPool() {
    multi.reset(curl_multi_init());
    if (multi && curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kPoolSize) != CURLM_OK) {
      multi.reset();
    }
  }
  // Under `mutex`. The multi handle's wake-up is the one call libcurl allows from any
  // thread; the condition variable covers the thread's waits outside libcurl.
  void wakeIo() {
    if (multi) curl_multi_wakeup(multi.get());
    ioWake.notify_all();
  }
  void post(Command::Kind kind, std::shared_ptr<Exchange> x) {
    std::lock_guard lock(mutex);
    commands.push_back({kind, std::move(x)});
    wakeIo();
  }

  void loadConfig() {
    std::call_once(configOnce, [this] {
      certStore.reset(X509_STORE_new());
      trustStore = loadTrustStore(TrustStoreSources::fromEnvironment(), certStore.get());
      // The verification flags libcurl sets on a store it makes itself.
      if (certStore) {
        X509_STORE_set_flags(certStore.get(),
                             X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      }
      proxies.emplace(ProxyEnvironment::fromEnvironment());
    });
  }

  // Any thread.
  Result<std::shared_ptr<Exchange>> start(const Url& url, const std::string& referer,
                                          std::shared_ptr<Sink> sink, std::stop_token stop);
  Status lookUp(Exchange& x, const Url& url, const std::optional<Url>& proxy,
                curl_slist*& resolved);

  // The I/O thread's.
  void runIo(std::stop_token stop);
  bool turn();  // true while some transfer needs the network
  void applyCommands();
  void handOver(Exchange& x);
  void resume(Exchange& x);
  void release(const std::shared_ptr<Exchange>& x);
  void abort(Exchange& x, Error cause);
  void collectFinished();
  bool connectionInUse(const Exchange& ended) const;
  void awaitNetwork();
  void keepPool(std::stop_token stop);
  Status watchdog(Exchange& x);
  Status connecting(Exchange& x, Clock::time_point now);
  bool serverAnswered(const Exchange& x) const;
  static void giveUpSlowAddresses(Exchange& x, Clock::time_point now);
  Status silence(const Exchange& x, Clock::time_point now, Clock::time_point transferStarted) const;
};

// The I/O thread holds no reference to its client, so that the last owner's release ends
// and joins it. A handle released inside a sink, on this thread, parks its reference here
// until the sinks have returned: should it be the last one, the client ends on this
// thread, but only once nothing of it is in use.
thread_local std::vector<std::shared_ptr<HttpClient::Impl>>* parkedClients = nullptr;

HttpClient::Impl::~Impl() {
  if (io.joinable()) {
    if (io.get_id() == std::this_thread::get_id()) {
      // The last owner let go inside a sink: the thread ends once this returns.
      parkedClients = nullptr;
      io.detach();
    } else {
      io.request_stop();
      {
        std::lock_guard lock(mutex);
        wakeIo();
      }
      io.join();
    }
  }
  // Whatever the thread had not yet seen ends here, on this thread, and leaves the pool
  // before it goes.
  applyCommands();
  for (auto& x : live) {
    if (x->inFlight()) abort(*x, Error(ErrorKind::Stopped, "request stopped"));
    if (x->stage == Stage::ended) curl_multi_remove_handle(multi.get(), x->easy.get());
  }
}

void HttpClient::Impl::runIo(std::stop_token stop) {
  std::vector<std::shared_ptr<Impl>> parked;
  parkedClients = &parked;
  while (!stop.stop_requested()) {
    const bool network = turn();
    if (!parked.empty()) {
      std::weak_ptr<Impl> self = weak_from_this();
      parked.clear();
      if (self.expired()) return;
    }
    if (network) {
      awaitNetwork();
    } else {
      keepPool(stop);
    }
  }
}

bool HttpClient::Impl::turn() {
  applyCommands();
  auto inFlight = [&] {
    return std::any_of(live.begin(), live.end(), [](const auto& x) { return x->inFlight(); });
  };
  if (!inFlight()) return false;
  int running = 0;
  std::optional<Error> failed = std::exchange(pollFailed, std::nullopt);
  if (CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK && !failed) {
    failed = curlError(rc);
  }
  collectFinished();
  for (size_t i = 0; i < live.size(); ++i) {
    Exchange& x = *live[i];
    if (!x.inFlight()) continue;
    Status moving = failed ? Status(*failed) : watchdog(x);
    if (!moving.ok()) abort(x, moving.error());
  }
  return inFlight();
}

// The commands are taken under the mutex and carried out without it: carrying them out
// calls sinks, and the last reference to a transfer goes with its command.
void HttpClient::Impl::applyCommands() {
  std::vector<Command> batch;
  {
    std::lock_guard lock(mutex);
    batch.swap(commands);
  }
  for (Command& c : batch) {
    Exchange& x = *c.exchange;
    switch (c.kind) {
      case Command::Kind::add:
        live.push_back(c.exchange);
        handOver(x);
        break;
      case Command::Kind::resume:
        resume(x);
        break;
      case Command::Kind::cancel:
        if (x.stage == Stage::queued || x.inFlight()) {
          abort(x, Error(ErrorKind::Stopped, "request stopped"));
        }
        break;
      case Command::Kind::release:
        release(c.exchange);
        break;
    }
  }
}

void HttpClient::Impl::handOver(Exchange& x) {
  if (x.stop.stop_requested()) return abort(x, Error(ErrorKind::Stopped, "request stopped"));
  x.lastByte = Clock::now();
  if (CURLMcode rc = curl_multi_add_handle(multi.get(), x.easy.get()); rc != CURLM_OK) {
    return abort(x, curlError(rc));
  }
  x.moveTo(Stage::requesting);
  poolInUse = true;
}

void HttpClient::Impl::resume(Exchange& x) {
  if (x.stage != Stage::paused) return;
  x.moveTo(Stage::receiving);
  x.resumed = Clock::now();
  // May give the held data to the sink at once, which may pause it again.
  if (CURLcode rc = curl_easy_pause(x.easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
    if (x.inFlight()) abort(x, curlError(rc));
  }
}

// A transfer removed before its end takes its connection with it; one that ended has
// already given its connection back to the pool, which keeps it unless the sink left some
// of the body unread. Unless another transfer already carries on over it: the response was
// complete, and shutting the socket down would cut that transfer's body short.
void HttpClient::Impl::release(const std::shared_ptr<Exchange>& x) {
  if (x->stage == Stage::ended) {
    if (x->result == CURLE_OK && !x->sink->consumedAll() && !connectionInUse(*x)) {
      x->discardConnection();
    }
    curl_multi_remove_handle(multi.get(), x->easy.get());
    x->moveTo(Stage::removed);
  } else if (x->stage != Stage::removed) {
    abort(*x, Error(ErrorKind::Stopped, "request stopped"));
  }
  live.erase(std::remove(live.begin(), live.end(), x), live.end());
  if (live.empty()) lastActivity = Clock::now();
}

// Ends a transfer before libcurl did; its connection goes with it.
void HttpClient::Impl::abort(Exchange& x, Error cause) {
  const Status end = x.endStatus(cause);
  if (x.inFlight()) curl_multi_remove_handle(multi.get(), x.easy.get());
  x.moveTo(Stage::removed);
  x.sink->onEnd(end);
}

void HttpClient::Impl::collectFinished() {
  int left;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Exchange* x = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &x);
    if (x == nullptr || !x->inFlight()) continue;
    x->result = msg->data.result;
    const Status end = x->endStatus(std::nullopt);
    x->moveTo(Stage::ended);
    x->sink->onEnd(end);
  }
}

// Whether the connection `ended` gave back to the pool now serves another transfer.
bool HttpClient::Impl::connectionInUse(const Exchange& ended) const {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(ended.easy.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    return false;
  }
  for (const auto& other : live) {
    if (other.get() == &ended || !other->inFlight()) continue;
    curl_socket_t theirs = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(other->easy.get(), CURLINFO_ACTIVESOCKET, &theirs) == CURLE_OK &&
        theirs == fd) {
      return true;
    }
  }
  return false;
}

// Waits for the network, a command or the next look of the watchdog.
void HttpClient::Impl::awaitNetwork() {
  CURLMcode rc =
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
  if (rc != CURLM_OK) pollFailed = curlError(rc);
}

// Nothing on the network: wait for the next command, closing the pool once its
// connections have been idle for the limit.
void HttpClient::Impl::keepPool(std::stop_token stop) {
  std::unique_lock lock(mutex);
  auto posted = [&] { return !commands.empty(); };
  if (!live.empty() || !poolInUse) {
    ioWake.wait(lock, stop, posted);
    return;
  }
  if (ioWake.wait_until(lock, stop, lastActivity + limits.idle, posted)) return;
  if (stop.stop_requested()) return;
  // No transfer since the last one ended, so every pooled connection has been idle this
  // long.
  openPool();
  poolInUse = false;
}

// ---- The watchdog ------------------------------------------------------------------

// Limits that libcurl cannot hold apart or does not have: name look-up and TCP, the TLS
// handshake, and a server that has gone silent.
Status HttpClient::Impl::watchdog(Exchange& x) {
  if (x.stop.stop_requested()) return Error(ErrorKind::Stopped, "request stopped");
  const auto now = Clock::now();
  curl_off_t preTransferUs = 0;
  curl_easy_getinfo(x.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &preTransferUs);
  if (preTransferUs == 0) return connecting(x, now);
  return silence(x, now, x.started + milliseconds(preTransferUs / 1000));
}

// Before the request is sent: the connect time until the server is reached, then the
// handshake's.
Status HttpClient::Impl::connecting(Exchange& x, Clock::time_point now) {
  if (!x.serverReached && serverAnswered(x)) x.serverReached = now;
  if (!x.serverReached) {
    if (now - x.started > limits.connect) {
      return Error(ErrorKind::Network, "no connection within " + durationText(limits.connect));
    }
    giveUpSlowAddresses(x, now);
    return OkStatus();
  }
  if (now - *x.serverReached > limits.tlsHandshake) {
    return Error(ErrorKind::Network, "TLS handshake timeout");
  }
  return OkStatus();
}

// Through a proxy's tunnel, its answer to CONNECT, however long its own dialling took, is
// when the update server is reached; until then the time is connecting time.
bool HttpClient::Impl::serverAnswered(const Exchange& x) const {
  if (x.tunnelled) {
    long connectCode = 0;
    curl_easy_getinfo(x.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
    return connectCode != 0;
  }
  return std::any_of(x.attempts.begin(), x.attempts.end(), [&](const Exchange::Attempt& a) {
    return !a.givenUp && x.stillOpen(a) && x.connected(a);
  });
}

// An address that used up its share makes way for the next: shut down while still
// connecting, its socket fails, and libcurl tries the next address.
void HttpClient::Impl::giveUpSlowAddresses(Exchange& x, Clock::time_point now) {
  for (Exchange::Attempt& a : x.attempts) {
    if (a.givenUp || now - a.opened <= a.share || !x.stillOpen(a) || x.connected(a)) continue;
    ::shutdown(a.fd, SHUT_RDWR);
    a.givenUp = true;
  }
}

// Only time the sink waits for data counts: a reader that takes its time between reads, or
// a paused transfer, is not the server's silence.
Status HttpClient::Impl::silence(const Exchange& x, Clock::time_point now,
                                 Clock::time_point transferStarted) const {
  if (x.stage == Stage::paused) return OkStatus();
  const std::optional<Clock::time_point> waiting = x.sink->waitingSince();
  if (!waiting) return OkStatus();
  const auto quietSince = std::max({x.lastByte, *waiting, x.resumed, transferStarted});
  if (now - quietSince > limits.silence) {
    return Error(ErrorKind::Network, "no data from the server for " + durationText(limits.silence));
  }
  return OkStatus();
}

// ---- Sockets and callbacks ----------------------------------------------------------

// A body closed before its end must not leave its connection to the next request, even
// when libcurl had already received all of it and pooled the connection. Shut down, the
// socket reads as dead, and libcurl closes it instead of reusing it. An HTTP/2 connection
// may carry other streams and a stream's early end leaves it clean: it stays.
void HttpClient::Exchange::discardConnection() {
  long version = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy.get(), CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
      fd != CURL_SOCKET_BAD) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

// The sockets are noted so that the watchdog can tell when TCP stands and the TLS
// handshake begins (libcurl's own connect time includes the handshake), and can move on
// from an address that used up its share. Each address gets an equal share of the time
// left, but never less than kLeastShare while that much is left.
curl_socket_t HttpClient::Exchange::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(self);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  struct stat st {};
  (void)::fstat(fd, &st);
  const auto now = Clock::now();
  const Clock::duration left =
      std::max(Clock::duration::zero(), x->started + x->connectLimit - now);
  const auto untried = static_cast<Clock::rep>(
      x->addressCount > x->attempts.size() ? x->addressCount - x->attempts.size() : 1);
  const Clock::duration share =
      std::max<Clock::duration>(left / untried, std::min<Clock::duration>(kLeastShare, left));
  x->attempts.push_back({fd, st.st_ino, now, share});
  return fd;
}

bool HttpClient::Exchange::stillOpen(const Attempt& a) const {
  struct stat st {};
  return ::fstat(a.fd, &st) == 0 && st.st_ino == a.inode;
}

bool HttpClient::Exchange::connected(const Attempt& a) const {
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  return ::getpeername(a.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

size_t HttpClient::Exchange::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* x = static_cast<Exchange*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx response is followed by the real one.
    x->headers.clear();
    size_t space = line.find(' ');
    x->status = space == std::string_view::npos
                    ? 0
                    : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  }
  // Interim answers are no progress: a server that only ever says "still working" is
  // as stalled as a silent one.
  if (x->status >= 200) x->lastByte = Clock::now();
  if (line.starts_with("HTTP/")) return line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (x->status >= 200 && x->stage == Stage::requesting) x->tellHeaders();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t HttpClient::Exchange::onBody(char* data, size_t size, size_t count, void* self) {
  auto* x = static_cast<Exchange*>(self);
  x->lastByte = Clock::now();
  if (x->stage == Stage::requesting) x->tellHeaders();
  // A sink that cannot take more holds the server back through TCP (or HTTP/2) flow
  // control instead of the body piling up in memory; libcurl gives the same bytes again
  // once resumed.
  if (!x->sink->onData(data, size * count)) {
    x->moveTo(Stage::paused);
    return CURL_WRITEFUNC_PAUSE;
  }
  return size * count;
}

namespace {

// Sets options on one easy handle and keeps the first one libcurl refused.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle_, option, value);
    if (rc != CURLE_OK && !refused_) refused_ = optionRefused(option, rc);
  }
  const std::optional<Error>& refused() const { return refused_; }

 private:
  CURL* handle_;
  std::optional<Error> refused_;
};

// What goes on the wire: the URL exactly as our rules wrote it, exactly Host, User-Agent
// and Accept-Encoding (gzip is undone by the body reader), and our own callbacks.
void setRequestOptions(OptionSetter& set, HttpClient::Exchange& t, const Url& url,
                       const std::string& referer) {
  set(CURLOPT_URL, url.wireText().c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PRIVATE, &t);
  set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  set(CURLOPT_HEADERFUNCTION, &HttpClient::Exchange::onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &HttpClient::Exchange::onBody);
  set(CURLOPT_WRITEDATA, &t);

  set(CURLOPT_USERAGENT, kUserAgent);
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  list = curl_slist_append(list, "Accept-Encoding: gzip");
  t.headerList.reset(list);
  set(CURLOPT_HTTPHEADER, list);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  if (!referer.empty()) set(CURLOPT_REFERER, referer.c_str());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Requests started together wait for the connection being opened to tell whether it can
  // carry them all (HTTP/2), instead of each opening one, and one TLS handshake, of its own.
  set(CURLOPT_PIPEWAIT, 1L);
}

// Every new TLS connection to the server gets the client's certificates, parsed once.
CURLcode useCertStore(CURL* /*easy*/, void* sslContext, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// TLS 1.2 or 1.3, verified against our trust store only: no built-in bundle or folder of
// libcurl's or of the TLS library's.
void setTlsOptions(OptionSetter& set, X509_STORE* certStore) {
  set(CURLOPT_SSLVERSION, kTlsVersions);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &useCertStore);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(certStore));
}

void setConnectionOptions(OptionSetter& set, HttpClient::Exchange& t,
                          const HttpClient::Limits& limits) {
  // libcurl's connect time-out also covers the TLS handshake; the watchdog keeps the
  // two limits apart, this is only the outer bound.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tlsHandshake).count()));
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  set(CURLOPT_SOCKOPTFUNCTION, &setSocketOptions);
  set(CURLOPT_OPENSOCKETFUNCTION, &HttpClient::Exchange::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limits.idle).count()));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_BUFFERSIZE, 65536L);
}

// The proxy is our choice alone: an empty NOPROXY keeps libcurl from reading the
// environment's list with rules of its own.
void setProxyOptions(OptionSetter& set, HttpClient::Exchange& t, const std::optional<Url>& proxy,
                     const curl_blob& trustStore) {
  set(CURLOPT_NOPROXY, "");
  if (!proxy) {
    set(CURLOPT_PROXY, "");
    return;
  }
  const Url& p = *proxy;
  set(CURLOPT_PROXY, (p.scheme + "://" + p.host + ":" + p.port).c_str());
  if (p.hasUserinfo) {
    set(CURLOPT_PROXYUSERNAME, p.username.c_str());
    set(CURLOPT_PROXYPASSWORD, p.password.c_str());
    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  t.tunnelled = p.scheme == "http" || p.scheme == "https";
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PROXY_SSLVERSION, kTlsVersions);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &trustStore);
}

}  // namespace

// The names libcurl would look up itself, looked up here instead: the system's resolver
// cannot be interrupted, and libcurl waits for it to return before it lets a transfer go,
// however long that takes. Here the look-up counts towards the connect time and ends with
// it, and the count of addresses gives each its share. A name the system does not know
// fails as libcurl words it.
Status HttpClient::Impl::lookUp(Exchange& t, const Url& url, const std::optional<Url>& proxy,
                                curl_slist*& resolved) {
  struct Name {
    const Url* url;
    bool isProxy;
  };
  // The first name is the one dialled, whose addresses share the connect time.
  std::vector<Name> names{{proxy ? &*proxy : &url, proxy.has_value()}};
  // Through socks5 (but not socks5h) the launcher looks the server's name up too.
  if (proxy && proxy->scheme == "socks5") names.push_back({&url, false});
  for (size_t i = 0; i < names.size(); ++i) {
    const Url& u = *names[i].url;
    const std::string host = u.hostname();
    in6_addr literal;
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), &literal) == 1) {
      continue;  // nothing to look up: libcurl takes the address as it stands
    }
    const std::string key = host + ":" + (u.port.empty() ? std::string("443") : u.port);
    std::vector<std::string> addresses;
    {
      std::lock_guard lock(mutex);
      auto kept = lookups.find(key);
      if (kept != lookups.end() && Clock::now() - kept->second.second < kLookupKept) {
        addresses = kept->second.first;
      }
    }
    if (addresses.empty()) {
      HostLookup found = lookUpHost(host, t.started + limits.connect, t.stop);
      switch (found.outcome) {
        case HostLookup::Outcome::found:
          break;
        case HostLookup::Outcome::notFound:
          return Error(ErrorKind::Network,
                       std::string(names[i].isProxy ? "Could not resolve proxy: "
                                                    : "Could not resolve host: ") +
                           host);
        case HostLookup::Outcome::timedOut:
          return Error(ErrorKind::Network, "no connection within " + durationText(limits.connect));
        case HostLookup::Outcome::stopped:
          return Error(ErrorKind::Stopped, "request stopped");
      }
      addresses = std::move(found.addresses);
      std::lock_guard lock(mutex);
      lookups[key] = {addresses, Clock::now()};
    }
    if (i == 0) t.addressCount = addresses.size();
    std::string entry = key + ":";
    for (size_t a = 0; a < addresses.size(); ++a) {
      if (a > 0) entry += ",";
      entry +=
          addresses[a].find(':') != std::string::npos ? "[" + addresses[a] + "]" : addresses[a];
    }
    if (curl_slist* longer = curl_slist_append(resolved, entry.c_str())) resolved = longer;
  }
  return OkStatus();
}

Result<std::shared_ptr<HttpClient::Exchange>> HttpClient::Impl::start(const Url& url,
                                                                      const std::string& referer,
                                                                      std::shared_ptr<Sink> sink,
                                                                      std::stop_token stop) {
  std::string shown = url.displayText();
  if (url.scheme != "https") {
    return requestError(shown, Error("unsupported protocol scheme " + text::quoteText(url.scheme)));
  }
  if (url.host.empty()) return requestError(shown, Error("no host in request URL"));
  if (trustStore.empty()) {
    return requestError(shown, Error("no trusted certificates found to verify the server with"));
  }
  if (!certStore) return requestError(shown, Error("out of memory"));
  auto proxy = proxies->proxyFor(url);
  if (!proxy.ok()) return requestError(shown, proxy.error());
  if (CURLcode rc = globalInit(); rc != CURLE_OK) return requestError(shown, curlError(rc));
  if (stop.stop_requested()) return requestError(shown, Error("request stopped"));

  auto t = std::make_shared<Exchange>();
  t->url = shown;
  t->stop = std::move(stop);
  t->sink = std::move(sink);
  t->connectLimit = limits.connect;
  t->started = Clock::now();  // the connect time counts from here, the name look-up included
  t->easy.reset(curl_easy_init());
  if (!t->easy) return requestError(shown, Error("out of memory"));

  curl_slist* resolved = nullptr;
  Status lookedUp = lookUp(*t, url, *proxy, resolved);
  t->resolveList.reset(resolved);
  if (!lookedUp.ok()) return requestError(shown, lookedUp.error());

  OptionSetter set(t->easy.get());
  const curl_blob store{trustStore.data(), trustStore.size(), CURL_BLOB_NOCOPY};
  setRequestOptions(set, *t, url, referer);
  setTlsOptions(set, certStore.get());
  setConnectionOptions(set, *t, limits);
  setProxyOptions(set, *t, *proxy, store);
  if (resolved != nullptr) set(CURLOPT_RESOLVE, resolved);
  if (set.refused()) return requestError(shown, *set.refused());

  std::lock_guard lock(mutex);
  if (!multi) return requestError(shown, Error("out of memory"));
  commands.push_back({Command::Kind::add, t});
  if (!io.joinable()) io = std::jthread([this](std::stop_token s) { runIo(std::move(s)); });
  wakeIo();
  return t;
}

// ---- The pull stream: get() over the completion interface --------------------------

namespace {

// One response read by a caller's thread: the sink's side runs on the I/O thread, the
// reader's on the caller's, and they meet under this mutex, which a read takes once (and
// the client's only to resume a paused transfer). A reader that waits on an empty buffer
// leaves its own buffer out, and the bytes go there directly.
class PullSink final : public HttpClient::Sink {
 public:
  void onHeaders(int status, const HttpClient::Headers& headers) override {
    std::lock_guard lock(mutex_);
    status_ = status;
    headers_ = headers;
    told_ = true;
    wake_.notify_all();
  }

  bool onData(const char* data, size_t size) override {
    std::lock_guard lock(mutex_);
    // A caller that reads slowly holds the server back instead of the body piling up.
    if (buffered() >= kBufferLimit) {
      paused_ = true;
      return false;
    }
    if (want_ != nullptr && given_ == 0) {
      given_ = std::min(size, wantSize_);
      std::memcpy(want_, data, given_);
      data += given_;
      size -= given_;
    }
    if (size > 0) {
      if (readPos_ == buffer_.size()) {
        buffer_.clear();
        readPos_ = 0;
      }
      buffer_.append(data, size);
    }
    wake_.notify_all();
    return true;
  }

  void onEnd(Status end) override {
    std::lock_guard lock(mutex_);
    if (!end_) end_ = std::move(end);
    wake_.notify_all();
  }

  std::optional<Clock::time_point> waitingSince() const override {
    std::lock_guard lock(mutex_);
    return waitingSince_;
  }
  bool consumedAll() const override {
    std::lock_guard lock(mutex_);
    return buffered() == 0;
  }

  // The caller's side. Until the headers or the end: the error of a request that got no
  // response, or nothing.
  std::optional<Error> awaitHeaders(HttpClient::Transfer& t, const std::string& url,
                                    const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    waitingSince_ = Clock::now();
    const bool arrived = wake_.wait(lock, stop, [&] { return told_ || end_.has_value(); });
    waitingSince_.reset();
    if (!arrived) {
      stopped(t);
      return requestError(url, end_->error());
    }
    if (!told_ || (status_ == 0 && !end_->ok())) return end_->error();
    return std::nullopt;
  }
  // After awaitHeaders(), which the reads follow.
  int status() const { return status_; }
  const HttpClient::Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
      if (text::equalIgnoringAsciiCase(n, name)) return v;
    }
    return "";
  }

  Result<size_t> read(char* out, size_t size, HttpClient::Transfer& t,
                      const std::stop_token& stop) {
    if (size == 0) return size_t{0};
    std::unique_lock lock(mutex_);
    if (buffered() == 0 && !end_) {
      if (std::exchange(paused_, false)) t.resume();
      want_ = out;
      wantSize_ = size;
      given_ = 0;
      waitingSince_ = Clock::now();
      wake_.wait(lock, stop, [&] { return given_ > 0 || buffered() > 0 || end_.has_value(); });
      want_ = nullptr;
      waitingSince_.reset();
      if (given_ > 0) return given_;
    }
    if (buffered() > 0) {
      const size_t n = std::min(size, buffered());
      std::memcpy(out, buffer_.data() + readPos_, n);
      readPos_ += n;
      return n;
    }
    if (!end_) stopped(t);
    if (!end_->ok()) return end_->error();
    return size_t{0};
  }

 private:
  size_t buffered() const { return buffer_.size() - readPos_; }
  // Under mutex_: the reader's stop request ends the transfer at once for the reader,
  // before the I/O thread has seen it.
  void stopped(HttpClient::Transfer& t) {
    if (!end_) end_ = Error(ErrorKind::Stopped, "request stopped");
    t.cancel();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool told_ = false;
  int status_ = 0;
  HttpClient::Headers headers_;
  std::optional<Status> end_;
  std::string buffer_;
  size_t readPos_ = 0;
  bool paused_ = false;
  char* want_ = nullptr;  // a waiting reader's buffer
  size_t wantSize_ = 0, given_ = 0;
  std::optional<Clock::time_point> waitingSince_;
};

// The body as the server sent it, undecoded.
class RawBody : public ResponseBody {
 public:
  RawBody(std::shared_ptr<PullSink> sink, HttpClient::Transfer t, std::stop_token stop)
      : sink_(std::move(sink)), t_(std::move(t)), stop_(std::move(stop)) {}
  Result<size_t> read(char* out, size_t size) override { return sink_->read(out, size, t_, stop_); }

 private:
  std::shared_ptr<PullSink> sink_;
  HttpClient::Transfer t_;
  std::stop_token stop_;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- The client --------------------------------------------------------------------

HttpClient::HttpClient() : HttpClient(Limits{}) {}
HttpClient::HttpClient(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}
HttpClient::~HttpClient() = default;

HttpClient::Transfer& HttpClient::Transfer::operator=(Transfer&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

HttpClient::Transfer::~Transfer() {
  release();
}

void HttpClient::Transfer::resume() {
  if (exchange_) client_->post(Impl::Command::Kind::resume, exchange_);
}

void HttpClient::Transfer::cancel() {
  if (exchange_) client_->post(Impl::Command::Kind::cancel, exchange_);
}

void HttpClient::Transfer::release() {
  if (!exchange_) return;
  client_->post(Impl::Command::Kind::release, std::move(exchange_));
  if (parkedClients != nullptr && client_->io.get_id() == std::this_thread::get_id()) {
    parkedClients->push_back(std::move(client_));
  }
  client_.reset();
}

Result<HttpClient::Transfer> HttpClient::start(std::string_view url, std::shared_ptr<Sink> sink,
                                               std::stop_token stop) {
  ASSIGN_OR_RETURN(auto parsed, parseUrl(url));
  impl_->loadConfig();
  ASSIGN_OR_RETURN(auto started, impl_->start(parsed, "", std::move(sink), std::move(stop)));
  Transfer t;
  t.client_ = impl_;
  t.exchange_ = std::move(started);
  return t;
}

Result<Response> HttpClient::get(std::string_view text, std::stop_token stop) {
  ASSIGN_OR_RETURN(auto parsed, parseUrl(text));
  impl_->loadConfig();

  Url current = parsed;
  std::string referer;
  for (int sent = 1;; ++sent) {
    auto sink = std::make_shared<PullSink>();
    ASSIGN_OR_RETURN(auto started, impl_->start(current, referer, sink, stop));
    const std::string shown = started->url;
    Transfer t;
    t.client_ = impl_;
    t.exchange_ = std::move(started);
    if (std::optional<Error> failed = sink->awaitHeaders(t, shown, stop)) return *failed;
    const int status = sink->status();
    const std::string location = sink->header("Location");

    if (!isRedirect(status) || location.empty()) {
      const bool gzip = text::equalIgnoringAsciiCase(sink->header("Content-Encoding"), "gzip");
      Headers headers = sink->headers();
      auto raw = std::make_unique<RawBody>(std::move(sink), std::move(t), stop);
      if (gzip) return Response{status, gunzipBody(std::move(raw)), std::move(headers)};
      return Response{status, std::move(raw), std::move(headers)};
    }

    auto ref = parseUrl(location);
    if (!ref.ok()) {
      return requestError(shown, wrapError("invalid redirect location " + text::quoteText(location),
                                           ref.error().causeOrSelf()));
    }
    Url target = resolveReference(current, *ref);
    // Errors of the redirect rules show the Location as the server sent it.
    if (sent >= kMaxRequests) return requestError(location, Error("stopped after 10 redirects"));
    if (target.scheme != "https") {
      return requestError(location, Error("redirect to a URL that is not https refused"));
    }
    {
      // A short redirect body is read to its end so that its connection serves again.
      RawBody discard(std::move(sink), std::move(t), stop);
      char drained[kRedirectBodyLimit];
      size_t total = 0;
      while (total < kRedirectBodyLimit) {
        auto n = discard.read(drained, kRedirectBodyLimit - total);
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
    }
    referer = current.wireText();
    current = std::move(target);
  }
}

// ---- One bounded fetch -------------------------------------------------------------

Result<int> fetchBounded(HttpClient& client, std::string_view url, const BoundedFetch& how,
                         std::string& out, std::stop_token stop) {
  out.clear();
  ASSIGN_OR_RETURN(Response response, client.get(url, std::move(stop)));
  ResponseBody& body = *response.body;
  auto readFailed = [&](Error cause) {
    return how.readContext.empty() ? cause : wrapError(how.readContext, std::move(cause));
  };
  if (response.status != 200) {
    if (response.status == how.drainStatus) {
      char sink[4096];
      for (size_t got = 0; got < 64 * 1024;) {
        Result<size_t> n = body.read(sink, sizeof sink);
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
    }
    return response.status;
  }
  size_t got = 0;
  out.resize(std::min(how.limit + 1, std::max<size_t>(64 * 1024, out.capacity())));
  for (;;) {
    if (got == out.size()) {
      if (how.large != nullptr && !how.large->owns_lock() && got >= how.lockAbove) {
        how.large->lock();
      }
      out.resize(std::min(how.limit + 1, 2 * out.size()));
    }
    Result<size_t> n = body.read(out.data() + got, out.size() - got);
    if (!n.ok()) {
      out.clear();
      return readFailed(n.error());
    }
    if (*n == 0) break;
    if (how.received) how.received(*n);
    got += *n;
    if (got > how.limit) {
      out.clear();
      return how.tooLarge;
    }
  }
  out.resize(got);
  return 200;
}

}  // namespace tovin
