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

// Shared by the caller's handle and the client's I/O thread, which alone calls libcurl on
// it once it is handed over. Every field that both touch is guarded by the client's mutex.
struct Transfer {
  CurlEasy easy;
  Slist headerList;
  Slist resolveList;  // the addresses we looked up, handed to libcurl
  std::string url;    // for messages
  std::stop_token stop;
  milliseconds connectLimit{};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Clock::time_point started = Clock::now(), lastByte = Clock::now();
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

  // Written by libcurl's callbacks on the I/O thread, read by the caller.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> abortCause;
  std::string buffer;
  size_t readPos = 0;
  bool paused = false;

  // The hand-over between the caller and the I/O thread.
  bool added = false;         // in the multi handle
  bool resumeWanted = false;  // the caller emptied the buffer of a paused transfer
  bool stopWanted = false;    // the caller gave up on it: out of the multi handle
  bool released = false;      // the caller's handle is gone
  bool changed = false;       // something the caller waits for happened
  std::optional<Clock::time_point> waitingSince;  // a caller waits for it
  std::condition_variable_any wake;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (text::equalIgnoringAsciiCase(n, name)) return v;
    }
    return "";
  }
  size_t buffered() const { return buffer.size() - readPos; }

  void discardConnection();

  Error failure() const {
    if (abortCause) return *abortCause;
    // libcurl refuses a header line over 100 KiB as if memory had run out.
    if (result == CURLE_OUT_OF_MEMORY && !headersDone) {
      return Error(ErrorKind::Network, "response header too large");
    }
    if (errorBuffer[0] != '\0') return Error(ErrorKind::Network, errorBuffer);
    return curlError(result);
  }
  // A body that stopped short reads as one error, whatever the protocol said.
  Error bodyFailure() const {
    if (!abortCause && (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                        result == CURLE_HTTP2_STREAM)) {
      return Error(ErrorKind::Network, "unexpected EOF");
    }
    return failure();
  }

  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  bool stillOpen(const Attempt& a) const;
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
};

// The caller's side of a transfer. Its destructor only hands the transfer back to the
// I/O thread, so it may run on any thread, with or without the client's mutex free.
class TransferHandle {
 public:
  TransferHandle(std::shared_ptr<HttpClient::Impl> client, std::shared_ptr<Transfer> t)
      : client_(std::move(client)), t_(std::move(t)) {}
  TransferHandle(TransferHandle&&) = default;
  TransferHandle& operator=(TransferHandle&&) = delete;
  ~TransferHandle();

  Transfer& operator*() const { return *t_; }
  Transfer* operator->() const { return t_.get(); }
  HttpClient::Impl& client() const { return *client_; }

 private:
  std::shared_ptr<HttpClient::Impl> client_;
  std::shared_ptr<Transfer> t_;
};

// One thread per client calls libcurl's multi interface, and it holds the mutex only while
// libcurl works, never while it waits for the network: callers read bodies, start and end
// transfers in the meantime, and their requests wake it.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(Limits l) : limits(l) {
    if (globalInit() == CURLE_OK) openPool();
  }
  ~Impl() {
    if (io.joinable()) {
      io.request_stop();
      {
        std::lock_guard lock(mutex);
        wakeIo();
      }
      io.join();
    }
    // Transfers whose end the thread had not yet seen: out of the pool before it goes.
    for (auto& t : transfers) {
      if (t->added) curl_multi_remove_handle(multi.get(), t->easy.get());
    }
  }

  Limits limits;
  std::mutex mutex;
  CurlMulti multi;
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

  // Under `mutex`: every transfer from its start until its handle is gone, and when the
  // last one ended. libcurl closes an over-age connection only when it looks for one to
  // reuse, so a client left unused (the selection window waiting on the user) would keep
  // its connections for as long as that lasts; the I/O thread closes them once they have
  // been idle long enough.
  std::vector<std::shared_ptr<Transfer>> transfers;
  bool poolInUse = false;  // connections may be open
  Clock::time_point lastActivity = Clock::now();
  std::condition_variable_any ioWake;
  std::jthread io;  // started with the first transfer, stopped and joined by ~Impl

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

  Result<std::unique_ptr<TransferHandle>> start(const Url& url, const std::string& referer,
                                                std::stop_token stop);
  Status lookUp(Transfer& t, const Url& url, const std::optional<Url>& proxy,
                curl_slist*& resolved);
  // Blocks until `ready` or the transfer's end; a stop request ends the transfer.
  void waitFor(Transfer& t, const std::function<bool()>& ready);
  void abort(Transfer& t, Error cause);  // under `mutex`
  void release(const std::shared_ptr<Transfer>& t);

  void runIo(std::stop_token stop);
  bool handOver();  // under `mutex`; true while some transfer needs the network
  bool connectionInUse(const Transfer& ended) const;  // under `mutex`
  void collectFinished();
  Status watchdog(Transfer& t);
  void keepPool(std::unique_lock<std::mutex>& lock, std::stop_token stop);
};

TransferHandle::~TransferHandle() {
  if (t_) client_->release(t_);
}

void HttpClient::Impl::release(const std::shared_ptr<Transfer>& t) {
  std::lock_guard lock(mutex);
  t->released = true;
  wakeIo();
}

void HttpClient::Impl::abort(Transfer& t, Error cause) {
  if (t.done) return;
  t.abortCause = std::move(cause);
  t.done = true;
  t.stopWanted = true;
  wakeIo();
}

// Whether the connection `ended` gave back to the pool now serves another transfer.
bool HttpClient::Impl::connectionInUse(const Transfer& ended) const {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(ended.easy.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    return false;
  }
  for (const auto& other : transfers) {
    if (other.get() == &ended || !other->added || other->done) continue;
    curl_socket_t theirs = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(other->easy.get(), CURLINFO_ACTIVESOCKET, &theirs) == CURLE_OK &&
        theirs == fd) {
      return true;
    }
  }
  return false;
}

// Adds new transfers to the multi handle, resumes, removes and forgets the ones their
// callers are done with.
bool HttpClient::Impl::handOver() {
  bool networkWork = false;
  for (auto it = transfers.begin(); it != transfers.end();) {
    Transfer& t = **it;
    if (!t.added && !t.done && !t.released) {
      t.lastByte = Clock::now();
      if (CURLMcode rc = curl_multi_add_handle(multi.get(), t.easy.get()); rc != CURLM_OK) {
        t.abortCause = curlError(rc);
        t.done = t.changed = true;
      } else {
        t.added = true;
      }
    }
    if (t.added && (t.released || t.stopWanted)) {
      // A transfer removed before its end takes its connection with it; one that ended
      // has already given its connection back to the pool.
      // Unless another transfer already carries on over it: the response was complete, and
      // shutting the socket down would cut that transfer's body short.
      if (t.released && t.done && t.result == CURLE_OK && t.buffered() > 0 && !connectionInUse(t)) {
        t.discardConnection();
      }
      curl_multi_remove_handle(multi.get(), t.easy.get());
      t.added = false;
    }
    if (t.added && t.resumeWanted) {
      t.resumeWanted = false;
      // May deliver data at once.
      if (CURLcode rc = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
        abort(t, curlError(rc));
        t.changed = true;
      }
    }
    if (t.released) {
      it = transfers.erase(it);
      if (transfers.empty()) lastActivity = Clock::now();
      continue;
    }
    networkWork = networkWork || (t.added && !t.done);
    ++it;
  }
  return networkWork;
}

void HttpClient::Impl::runIo(std::stop_token stop) {
  std::unique_lock lock(mutex);
  auto notifyWaiters = [&] {
    for (auto& t : transfers) {
      if (std::exchange(t->changed, false)) t->wake.notify_all();
    }
  };
  while (!stop.stop_requested()) {
    if (!handOver()) {
      notifyWaiters();
      keepPool(lock, stop);
      continue;
    }
    int running = 0;
    std::optional<Error> failed;
    if (CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK) {
      failed = curlError(rc);
    }
    collectFinished();
    for (auto& t : transfers) {
      if (!t->added || t->done) continue;
      Status moving = failed ? Status(*failed) : watchdog(*t);
      if (!moving.ok()) {
        curl_multi_remove_handle(multi.get(), t->easy.get());
        t->added = false;
        abort(*t, moving.error());
        t->changed = true;
      }
    }
    notifyWaiters();
    CURLM* pool = multi.get();
    lock.unlock();
    CURLMcode rc = curl_multi_poll(pool, nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
    lock.lock();
    if (rc != CURLM_OK) {
      for (auto& t : transfers) {
        if (t->added && !t->done) {
          abort(*t, curlError(rc));
          t->wake.notify_all();
        }
      }
    }
  }
}

// Nothing on the network: wait for the next request, closing the pool once its
// connections have been idle for the limit.
void HttpClient::Impl::keepPool(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  auto nextWork = [&] {
    for (auto& t : transfers) {
      if (t->released || (!t->added && !t->done) ||
          (t->added && (t->stopWanted || t->resumeWanted))) {
        return true;
      }
    }
    return false;
  };
  if (!transfers.empty() || !poolInUse) {
    ioWake.wait(lock, stop, nextWork);
    return;
  }
  if (ioWake.wait_until(lock, stop, lastActivity + limits.idle, nextWork)) return;
  if (stop.stop_requested()) return;
  // No transfer since the last one ended, so every pooled connection has been idle this
  // long.
  openPool();
  poolInUse = false;
}

// A body closed before its end must not leave its connection to the next request, even
// when libcurl had already received all of it and pooled the connection. Shut down, the
// socket reads as dead, and libcurl closes it instead of reusing it. An HTTP/2 connection
// may carry other streams and a stream's early end leaves it clean: it stays.
void Transfer::discardConnection() {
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
curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  struct stat st {};
  (void)::fstat(fd, &st);
  const auto now = Clock::now();
  const Clock::duration left =
      std::max(Clock::duration::zero(), t->started + t->connectLimit - now);
  const auto untried = static_cast<Clock::rep>(
      t->addressCount > t->attempts.size() ? t->addressCount - t->attempts.size() : 1);
  const Clock::duration share =
      std::max<Clock::duration>(left / untried, std::min<Clock::duration>(kLeastShare, left));
  t->attempts.push_back({fd, st.st_ino, now, share});
  return fd;
}

bool Transfer::stillOpen(const Attempt& a) const {
  struct stat st {};
  return ::fstat(a.fd, &st) == 0 && st.st_ino == a.inode;
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx response is followed by the real one.
    t->headers.clear();
    size_t space = line.find(' ');
    t->status = space == std::string_view::npos
                    ? 0
                    : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  }
  // Interim answers are no progress: a server that only ever says "still working" is
  // as stalled as a silent one.
  if (t->status >= 200) t->lastByte = Clock::now();
  if (line.starts_with("HTTP/")) return line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->status >= 200) t->headersDone = t->changed = true;
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastByte = Clock::now();
  t->headersDone = t->changed = true;
  // A caller that reads slowly holds the server back through TCP (or HTTP/2) flow
  // control instead of the body piling up in memory.
  if (t->buffered() >= kBufferLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->readPos == t->buffer.size()) {
    t->buffer.clear();
    t->readPos = 0;
  }
  t->buffer.append(data, size * count);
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
void setRequestOptions(OptionSetter& set, Transfer& t, const Url& url, const std::string& referer) {
  set(CURLOPT_URL, url.wireText().c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PRIVATE, &t);
  set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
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

void setConnectionOptions(OptionSetter& set, Transfer& t, const HttpClient::Limits& limits) {
  // libcurl's connect time-out also covers the TLS handshake; the watchdog keeps the
  // two limits apart, this is only the outer bound.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tlsHandshake).count()));
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  set(CURLOPT_SOCKOPTFUNCTION, &setSocketOptions);
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limits.idle).count()));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_BUFFERSIZE, 65536L);
}

// The proxy is our choice alone: an empty NOPROXY keeps libcurl from reading the
// environment's list with rules of its own.
void setProxyOptions(OptionSetter& set, Transfer& t, const std::optional<Url>& proxy,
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
Status HttpClient::Impl::lookUp(Transfer& t, const Url& url, const std::optional<Url>& proxy,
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

Result<std::unique_ptr<TransferHandle>> HttpClient::Impl::start(const Url& url,
                                                                const std::string& referer,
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

  auto t = std::make_shared<Transfer>();
  t->url = shown;
  t->stop = std::move(stop);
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
  transfers.push_back(t);
  poolInUse = true;
  if (!io.joinable()) io = std::jthread([this](std::stop_token s) { runIo(s); });
  wakeIo();
  return std::make_unique<TransferHandle>(shared_from_this(), std::move(t));
}

void HttpClient::Impl::collectFinished() {
  int left;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t != nullptr) {
      t->done = t->changed = true;
      t->result = msg->data.result;
    }
  }
}

// Limits that libcurl cannot hold apart or does not have: name look-up and TCP, the TLS
// handshake, and a server that has gone silent. Only time a caller spends waiting counts:
// a caller that takes its time between reads is not the server's silence.
Status HttpClient::Impl::watchdog(Transfer& t) {
  auto now = Clock::now();
  curl_off_t preTransferUs = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &preTransferUs);
  if (preTransferUs == 0) {
    if (!t.serverReached) {
      if (t.tunnelled) {
        // The proxy's answer to CONNECT, however long its own dialling took, is when the
        // update server is reached; until then the time is connecting time.
        long connectCode = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode != 0) t.serverReached = now;
      } else {
        for (const Transfer::Attempt& a : t.attempts) {
          sockaddr_storage peer;
          socklen_t len = sizeof peer;
          if (!a.givenUp && t.stillOpen(a) &&
              ::getpeername(a.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            t.serverReached = now;
            break;
          }
        }
      }
    }
    if (!t.serverReached && now - t.started > limits.connect) {
      return Error(ErrorKind::Network, "no connection within " + durationText(limits.connect));
    }
    if (!t.serverReached) {
      // An address that used up its share makes way for the next: shut down while still
      // connecting, its socket fails, and libcurl tries the next address.
      for (Transfer::Attempt& a : t.attempts) {
        if (a.givenUp || now - a.opened <= a.share || !t.stillOpen(a)) continue;
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (::getpeername(a.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) continue;
        ::shutdown(a.fd, SHUT_RDWR);
        a.givenUp = true;
      }
    }
    if (t.serverReached && now - *t.serverReached > limits.tlsHandshake) {
      return Error(ErrorKind::Network, "TLS handshake timeout");
    }
    return OkStatus();
  }
  if (!t.waitingSince) return OkStatus();
  auto quietSince =
      std::max({t.lastByte, *t.waitingSince, t.started + milliseconds(preTransferUs / 1000)});
  if (now - quietSince > limits.silence) {
    return Error(ErrorKind::Network, "no data from the server for " + durationText(limits.silence));
  }
  return OkStatus();
}

void HttpClient::Impl::waitFor(Transfer& t, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex);
  t.waitingSince = Clock::now();
  bool arrived = t.wake.wait(lock, t.stop, [&] { return ready() || t.done; });
  t.waitingSince.reset();
  if (!arrived) abort(t, Error(ErrorKind::Stopped, "request stopped"));
}

// ---- Response bodies ---------------------------------------------------------------

namespace {

// The body as libcurl delivers it, undecoded.
class RawBody : public ResponseBody {
 public:
  explicit RawBody(std::unique_ptr<TransferHandle> t) : t_(std::move(t)) {}

  Result<size_t> read(char* out, size_t size) override {
    if (size == 0) return size_t{0};
    Transfer& t = **t_;
    HttpClient::Impl& c = t_->client();
    {
      std::lock_guard lock(c.mutex);
      if (t.paused && t.buffered() == 0 && !t.done) {
        t.paused = false;
        t.resumeWanted = true;
        c.wakeIo();
      }
    }
    c.waitFor(t, [&] { return t.buffered() > 0; });
    std::lock_guard lock(c.mutex);
    if (t.buffered() > 0) {
      size_t n = std::min(size, t.buffered());
      std::memcpy(out, t.buffer.data() + t.readPos, n);
      t.readPos += n;
      return n;
    }
    if (t.abortCause || t.result != CURLE_OK) return t.bodyFailure();
    return size_t{0};
  }

 private:
  std::unique_ptr<TransferHandle> t_;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- The client --------------------------------------------------------------------

HttpClient::HttpClient() : HttpClient(Limits{}) {}
HttpClient::HttpClient(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}
HttpClient::~HttpClient() = default;

Result<Response> HttpClient::get(std::string_view text, std::stop_token stop) {
  auto parsed = parseUrl(text);
  if (!parsed.ok()) return parsed.error();
  impl_->loadConfig();

  Url current = *parsed;
  std::string referer;
  for (int sent = 1;; ++sent) {
    auto started = impl_->start(current, referer, stop);
    if (!started.ok()) return started.error();
    std::unique_ptr<TransferHandle> t = std::move(*started);
    Transfer& tr = **t;
    impl_->waitFor(tr, [&] { return tr.headersDone; });
    std::unique_lock lock(impl_->mutex);
    if (!tr.headersDone || (tr.done && tr.result != CURLE_OK && tr.status == 0)) {
      Error cause = tr.failure();
      lock.unlock();
      return requestError(tr.url, cause);
    }
    int status = static_cast<int>(tr.status);
    std::string location = tr.header("Location");
    bool gzip = text::equalIgnoringAsciiCase(tr.header("Content-Encoding"), "gzip");
    auto headers = tr.headers;
    lock.unlock();

    if (!isRedirect(status) || location.empty()) {
      auto raw = std::make_unique<RawBody>(std::move(t));
      if (gzip) return Response{status, gunzipBody(std::move(raw)), std::move(headers)};
      return Response{status, std::move(raw), std::move(headers)};
    }

    auto ref = parseUrl(location);
    if (!ref.ok()) {
      return requestError(tr.url,
                          wrapError("invalid redirect location " + text::quoteText(location),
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
      RawBody discard(std::move(t));
      char sink[kRedirectBodyLimit];
      size_t total = 0;
      while (total < kRedirectBodyLimit) {
        auto n = discard.read(sink, kRedirectBodyLimit - total);
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
    }
    referer = current.wireText();
    current = std::move(target);
  }
}

}  // namespace tovin
