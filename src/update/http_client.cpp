// The HTTPS client on libcurl's multi interface. libcurl does TLS, HTTP/2, keep-alive,
// the connection pool and the resend on a dead reused connection; the URL text rules,
// redirects, proxy selection, the trust store, gzip and the error texts are ours, so the
// server sees the same requests whatever libcurl's own defaults are.
#include "update/http_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "update/proxy.h"
#include "update/url.h"

namespace tovin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUserAgent = "Tovin-Launcher/" TOVIN_VERSION;
constexpr int kMaxRequests = 10;             // the first one and 9 redirects
constexpr size_t kRedirectBodyLimit = 2048;  // read of a redirect body before closing it
constexpr size_t kBufferLimit = 256 * 1024;  // body bytes held before the transfer pauses
constexpr long kIdleConnectionSeconds = 90;
constexpr long kPoolSize = 100;
constexpr milliseconds kPollSlice{100};
constexpr long kTlsVersions =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string durationText(milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s"
                               : std::to_string(d.count()) + "ms";
}

Error requestError(const std::string& url, Error cause) {
  return wrapError("Get " + quoteText(url), std::move(cause));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Trust store -------------------------------------------------------------------

const char* const kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const char* const kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The store goes to the TLS layer as one text, and a single block it cannot read makes
// it refuse the whole text: every request would fail over one damaged file on disk.
bool readableCertificate(const std::string& block) {
  if (block.size() > static_cast<size_t>(INT_MAX)) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // Left in the queue, the failure would turn up in the words of a later TLS error.
  if (cert == nullptr) ERR_clear_error();
  X509_free(cert);
  return cert != nullptr;
}

// The readable PEM certificate blocks of `text`, each once.
void collectCertificates(const std::string& text, std::set<std::string>& seen, std::string& out) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    size_t end = text.find(kEnd, pos);
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    if (seen.insert(block).second && readableCertificate(block)) out += block + "\n";
  }
}

// The trust store as one PEM text: the first readable bundle file, then every file of
// the certificate folders. Links within a folder (the hash names) would only repeat
// their targets, so they are passed over.
std::string loadTrustStore() {
  std::vector<std::string> files(std::begin(kCertFiles), std::end(kCertFiles));
  std::vector<std::string> dirs(std::begin(kCertDirs), std::end(kCertDirs));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') files = {f};
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    dirs.clear();
    std::string_view list = d;
    for (size_t colon; (colon = list.find(':')) != std::string_view::npos;
         list.remove_prefix(colon + 1)) {
      dirs.emplace_back(list.substr(0, colon));
    }
    dirs.emplace_back(list);
  }
  std::set<std::string> seen;
  std::string pem;
  for (const std::string& file : files) {
    if (auto text = readWholeFile(file)) {
      collectCertificates(*text, seen, pem);
      break;
    }
  }
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0 && std::memchr(target, '/', static_cast<size_t>(n)) == nullptr) continue;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto text = readWholeFile(path)) collectCertificates(*text, seen, pem);
    }
  }
  return pem;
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
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// ---- One transfer: one request and its response ----------------------------------

struct Transfer {
  std::shared_ptr<HttpClient::Impl> client;
  CurlEasy easy;
  Slist headerList;
  std::string url;  // for messages
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Clock::time_point started = Clock::now(), lastByte = Clock::now();
  bool added = false;
  std::vector<curl_socket_t> sockets;             // opened for this transfer
  std::optional<Clock::time_point> tcpConnected;  // first seen connected

  // Written by libcurl's callbacks, read by the caller; both under the client's mutex.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> abortCause;
  std::string buffer;
  size_t readPos = 0;
  bool paused = false;

  ~Transfer();

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalsIgnoringCase(n, name)) return v;
    }
    return "";
  }
  size_t buffered() const { return buffer.size() - readPos; }

  Error failure() const {
    if (abortCause) return Error(*abortCause);
    // libcurl refuses a header line over 100 KiB as if memory had run out.
    if (result == CURLE_OUT_OF_MEMORY && !headersDone) return Error("response header too large");
    if (errorBuffer[0] != '\0') return Error(errorBuffer);
    return Error(curl_easy_strerror(result));
  }
  // A body that stopped short reads as one error, whatever the protocol said.
  Error bodyFailure() const {
    if (!abortCause && (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                        result == CURLE_HTTP2_STREAM)) {
      return Error("unexpected EOF");
    }
    return failure();
  }

  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(Limits l) : limits(l) {
    static GlobalInit init;
    multi.reset(curl_multi_init());
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kPoolSize);
  }

  Limits limits;
  std::mutex mutex;
  CurlMulti multi;
  std::once_flag configOnce;
  std::string trustStore;
  std::optional<ProxySelector> proxies;

  void loadConfig() {
    std::call_once(configOnce, [this] {
      trustStore = loadTrustStore();
      proxies.emplace(ProxyEnvironment::fromEnvironment());
    });
  }

  Result<std::unique_ptr<Transfer>> start(const Url& url, const std::string& referer);
  void drive(Transfer& t, const std::function<bool()>& ready);
  std::optional<std::string> watchdog(Transfer& t, Clock::time_point waitingSince);
  void collectFinished();
};

Transfer::~Transfer() {
  std::lock_guard lock(client->mutex);
  // A transfer removed before its end takes its connection with it; one that ended
  // has already given its connection back to the pool.
  if (added) curl_multi_remove_handle(client->multi.get(), easy.get());
}

// The sockets are noted so that the watchdog can tell when TCP stands and the TLS
// handshake begins: libcurl's own connect time includes the handshake.
curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) static_cast<Transfer*>(self)->sockets.push_back(fd);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  t->lastByte = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx response is followed by the real one.
    t->headers.clear();
    size_t space = line.find(' ');
    t->status = space == std::string_view::npos
                    ? 0
                    : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->status >= 200) t->headersDone = true;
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
  t->headersDone = true;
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

Result<std::unique_ptr<Transfer>> HttpClient::Impl::start(const Url& url,
                                                          const std::string& referer) {
  std::string shown = url.displayText();
  if (url.scheme != "https") {
    return requestError(shown, Error("unsupported protocol scheme " + quoteText(url.scheme)));
  }
  if (url.host.empty()) return requestError(shown, Error("no host in request URL"));
  if (trustStore.empty()) {
    return requestError(shown, Error("no trusted certificates found to verify the server with"));
  }
  auto proxy = proxies->proxyFor(url);
  if (!proxy) return requestError(shown, proxy.error());

  auto t = std::make_unique<Transfer>();
  t->client = shared_from_this();
  t->url = shown;
  t->easy.reset(curl_easy_init());
  if (!t->easy) return requestError(shown, Error("out of memory"));
  CURL* h = t->easy.get();
  auto set = [h](CURLoption option, auto value) { curl_easy_setopt(h, option, value); };

  set(CURLOPT_URL, url.wireText().c_str());
  set(CURLOPT_PATH_AS_IS, 1L);  // the path goes exactly as our rules wrote it
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PRIVATE, t.get());
  set(CURLOPT_ERRORBUFFER, t->errorBuffer);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, t.get());

  // Exactly Host, User-Agent and Accept-Encoding; gzip is undone by the body reader.
  set(CURLOPT_USERAGENT, kUserAgent);
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  list = curl_slist_append(list, "Accept-Encoding: gzip");
  t->headerList.reset(list);
  set(CURLOPT_HTTPHEADER, list);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  if (!referer.empty()) set(CURLOPT_REFERER, referer.c_str());

  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, kTlsVersions);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Only our trust store: no built-in bundle or folder of libcurl's.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_blob blob{trustStore.data(), trustStore.size(), CURL_BLOB_NOCOPY};
  set(CURLOPT_CAINFO_BLOB, &blob);

  // libcurl's connect time-out also covers the TLS handshake; the watchdog keeps the
  // two limits apart, this is only the outer bound.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tlsHandshake).count()));
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  set(CURLOPT_SOCKOPTFUNCTION, &setSocketOptions);
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, t.get());
  set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_BUFFERSIZE, 65536L);

  // The proxy is our choice alone: an empty NOPROXY keeps libcurl from reading the
  // environment's list with rules of its own.
  set(CURLOPT_NOPROXY, "");
  if (*proxy) {
    const Url& p = **proxy;
    set(CURLOPT_PROXY, (p.scheme + "://" + p.host + ":" + p.port).c_str());
    if (p.hasUserinfo) {
      set(CURLOPT_PROXYUSERNAME, p.username.c_str());
      set(CURLOPT_PROXYPASSWORD, p.password.c_str());
      set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_PROXY_SSLVERSION, kTlsVersions);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else {
    set(CURLOPT_PROXY, "");
  }

  CURLMcode rc;
  {
    std::lock_guard lock(mutex);
    t->started = t->lastByte = Clock::now();
    rc = curl_multi_add_handle(multi.get(), h);
    t->added = rc == CURLM_OK;
  }
  if (rc != CURLM_OK) return requestError(shown, Error(curl_multi_strerror(rc)));
  return t;
}

void HttpClient::Impl::collectFinished() {
  int left;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t != nullptr) {
      t->done = true;
      t->result = msg->data.result;
    }
  }
}

// Limits that libcurl cannot hold apart or does not have: name look-up and TCP, the TLS
// handshake, and a server that has gone silent. Only time spent waiting counts: a
// caller that takes its time between reads is not the server's silence.
std::optional<std::string> HttpClient::Impl::watchdog(Transfer& t, Clock::time_point waitingSince) {
  auto now = Clock::now();
  curl_off_t preTransferUs = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &preTransferUs);
  if (preTransferUs == 0) {
    if (!t.tcpConnected) {
      for (curl_socket_t fd : t.sockets) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          t.tcpConnected = now;
          break;
        }
      }
    }
    if (!t.tcpConnected && now - t.started > limits.connect) {
      return "no connection within " + durationText(limits.connect);
    }
    if (t.tcpConnected && now - *t.tcpConnected > limits.tlsHandshake) {
      return "TLS handshake timeout";
    }
    return std::nullopt;
  }
  auto quietSince =
      std::max({t.lastByte, waitingSince, t.started + milliseconds(preTransferUs / 1000)});
  if (now - quietSince > limits.silence) {
    return "no data from the server for " + durationText(limits.silence);
  }
  return std::nullopt;
}

void HttpClient::Impl::drive(Transfer& t, const std::function<bool()>& ready) {
  auto waitingSince = Clock::now();
  for (;;) {
    // The lock is taken per round, so that another thread's transfer can move too.
    std::lock_guard lock(mutex);
    if (ready() || t.done) return;
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    collectFinished();
    if (ready() || t.done) return;
    if (auto cause = watchdog(t, waitingSince)) {
      curl_multi_remove_handle(multi.get(), t.easy.get());
      t.added = false;
      t.abortCause = *cause;
      t.done = true;
      return;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
  }
}

// ---- Response bodies ---------------------------------------------------------------

namespace {

// The body as libcurl delivers it, undecoded.
class RawBody {
 public:
  explicit RawBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  Result<size_t> read(char* out, size_t size) {
    if (size == 0) return size_t{0};
    HttpClient::Impl& c = *t_->client;
    {
      std::lock_guard lock(c.mutex);
      if (t_->paused && t_->buffered() == 0) {
        t_->paused = false;
        curl_easy_pause(t_->easy.get(), CURLPAUSE_CONT);  // may deliver data at once
      }
    }
    c.drive(*t_, [&] { return t_->buffered() > 0; });
    std::lock_guard lock(c.mutex);
    if (t_->buffered() > 0) {
      size_t n = std::min(size, t_->buffered());
      std::memcpy(out, t_->buffer.data() + t_->readPos, n);
      t_->readPos += n;
      return n;
    }
    if (t_->abortCause || t_->result != CURLE_OK) return t_->bodyFailure();
    return size_t{0};
  }

  const Transfer& transfer() const { return *t_; }

 private:
  std::unique_ptr<Transfer> t_;
};

class PlainBody : public ResponseBody {
 public:
  explicit PlainBody(std::unique_ptr<Transfer> t) : raw_(std::move(t)) {}
  Result<size_t> read(char* buffer, size_t size) override { return raw_.read(buffer, size); }

 private:
  RawBody raw_;
};

// A gzip body inflated as it is read; members written one after another form one body.
class GzipBody : public ResponseBody {
 public:
  explicit GzipBody(std::unique_ptr<Transfer> t) : raw_(std::move(t)) {
    inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~GzipBody() override { inflateEnd(&z_); }

  Result<size_t> read(char* out, size_t size) override {
    if (failed_) return *failed_;
    if (size == 0) return size_t{0};
    for (;;) {
      if (z_.avail_in == 0 && !rawEnded_) {
        auto n = raw_.read(in_, sizeof in_);
        if (!n) return fail(n.error());
        if (*n == 0) {
          rawEnded_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_);
          z_.avail_in = static_cast<uInt>(*n);
          sawInput_ = true;
        }
      }
      if (z_.avail_in == 0 && rawEnded_) {
        // An empty body is an empty body; one that ends inside a member is cut.
        if (!sawInput_ || memberEnded_) return size_t{0};
        return fail(Error("unexpected EOF"));
      }
      if (memberEnded_) {
        inflateReset(&z_);
        memberEnded_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = std::min<size_t>(size, 1u << 30) - z_.avail_out;
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(Error(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data")));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Result<size_t> fail(Error e) {
    failed_ = e;
    return e;
  }

  RawBody raw_;
  z_stream z_{};
  char in_[65536];
  bool rawEnded_ = false, sawInput_ = false, memberEnded_ = false;
  std::optional<Error> failed_;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- The client --------------------------------------------------------------------

HttpClient::HttpClient() : HttpClient(Limits{}) {}
HttpClient::HttpClient(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}
HttpClient::~HttpClient() = default;

HttpClient& HttpClient::shared() {
  // Never destroyed: the download worker may still be inside a request while the
  // process exits, and must not find the client gone beneath it.
  static HttpClient* client = new HttpClient;
  return *client;
}

Result<Response> HttpClient::get(std::string_view text) {
  auto parsed = parseUrl(text);
  if (!parsed) return parsed.error();
  impl_->loadConfig();

  Url current = *parsed;
  std::string referer;
  for (int sent = 1;; ++sent) {
    auto started = impl_->start(current, referer);
    if (!started) return started.error();
    std::unique_ptr<Transfer> t = std::move(*started);
    impl_->drive(*t, [&] { return t->headersDone; });
    std::unique_lock lock(impl_->mutex);
    if (!t->headersDone || (t->done && t->result != CURLE_OK && t->status == 0)) {
      Error cause = t->failure();
      lock.unlock();
      return requestError(t->url, cause);
    }
    int status = static_cast<int>(t->status);
    std::string location = t->header("Location");
    bool gzip = equalsIgnoringCase(t->header("Content-Encoding"), "gzip");
    lock.unlock();

    if (!isRedirect(status) || location.empty()) {
      if (gzip) return Response{status, std::make_unique<GzipBody>(std::move(t))};
      return Response{status, std::make_unique<PlainBody>(std::move(t))};
    }

    auto ref = parseUrl(location);
    if (!ref) {
      return requestError(t->url, wrapError("invalid redirect location " + quoteText(location),
                                            *ref.error().cause()));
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
        if (!n || *n == 0) break;
        total += *n;
      }
    }
    referer = current.wireText();
    current = std::move(target);
  }
}

}  // namespace tovin
