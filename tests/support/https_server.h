// The tests' own HTTPS server on 127.0.0.1 (tests/support/https_server.py, HTTP/1.1 with
// keep-alive), with a certificate from a test CA made afresh for each server. Clients
// trust it through SSL_CERT_FILE=caFile(). Safe to use from several threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace tovin::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A test CA and one server certificate signed by it, made with the openssl command.
class TestCertificates {
 public:
  // `names` go into the certificate's subject alternative names: IP addresses as IP
  // entries, anything else as DNS entries.
  explicit TestCertificates(const std::vector<std::string>& names);
  const std::string& caFile() const { return caFile_; }
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string caFile_, certFile_, keyFile_;
};

// How the server answers one path; the defaults give "200 OK" with an empty body.
struct Route {
  enum class Drop { never, always, onReusedConnection };

  int status = 200;
  HeaderList headers;  // sent as given; Content-Length is added unless present
  std::string body;
  std::string bodyFile;     // the body is this file's content instead of `body`
  std::string gzipAs;       // gzip the body, with this Content-Encoding text ("gzip", "GZip")
  bool chunked = false;     // Transfer-Encoding: chunked instead of Content-Length
  long cutAfter = -1;       // close the connection after this many body bytes
  long stallAfter = -1;     // stop sending after this many body bytes; keep the connection
  int delayMs = 0;          // wait this long before answering
  int interimEveryMs = 0;   // answer "102 Processing" this often, forever; never the real one
  long bytesPerSecond = 0;  // throttle the body; 0 = as fast as possible
  bool closeAfter = false;  // close the kept connection after the response, unannounced
  Drop drop = Drop::never;  // close the connection on receiving the request, no answer
  int times = 0;            // serve this many requests, then forget the route; 0 = forever
};

// "200 OK" with `content` as its body.
inline Route body(std::string content) {
  Route r;
  r.body = std::move(content);
  return r;
}

struct ReceivedRequest {
  std::string method, target, protocol;  // target with its query, as received
  HeaderList headers;                    // in the order received
  int connection = 0;                    // the same number for requests on one connection
  int indexOnConnection = 0;             // 0 on a fresh connection
  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpsServer {
 public:
  struct Options {
    int port = 0;                         // 0 picks a free port
    std::vector<std::string> extraNames;  // certificate names besides 127.0.0.1, localhost
    std::string root;                     // document root; empty serves only routes
  };

  explicit HttpsServer(int port = 0);
  explicit HttpsServer(Options options);
  ~HttpsServer();  // stops the server and ends its open connections
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;  // "https://127.0.0.1:PORT/"
  std::string url(std::string_view relative) const { return baseUrl() + std::string(relative); }
  const std::string& caFile() const { return certs_.caFile(); }
  const std::string& certFile() const { return certs_.certFile(); }
  const std::string& keyFile() const { return certs_.keyFile(); }

  // Any path below `dir` is served as a file; other paths get 404. Routes come first.
  void setRoot(const std::string& dir);
  // Paths beginning with `prefix` ("/store/") are served from the files below `dir`
  // instead, as a folder elsewhere that a server maps below the root.
  void setMount(const std::string& prefix, const std::string& dir);
  // Files served from the root whose name (last segment) is `fileName` carry `headers`,
  // as a server configured for them would send.
  void setRootHeaders(const std::string& fileName, const HeaderList& headers);
  // `path` is matched against the request target exactly as received, first with its
  // query, then without it.
  void setRoute(const std::string& path, const Route& route);
  void clearRoutes();
  std::vector<ReceivedRequest> requests();
  void clearRequests();
  int openConnections();  // TLS connections the server holds open now

 private:
  std::vector<std::string> command(const std::string& line);
  void stop();

  TestCertificates certs_;
  TempDir work_;
  std::mutex mutex_;
  pid_t pid_ = -1;
  int toServer_ = -1, fromServer_ = -1;
  std::string pending_;
  int port_ = 0;
};

// Text as lowercase hexadecimal digits, two per byte.
std::string toHex(std::string_view bytes);

}  // namespace tovin::test
