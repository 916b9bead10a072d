/*
 * Helpers behind the HTTP client tests. readAll drains a Response body, gzipText makes gzip bodies
 * for routes to serve, SilentListener offers a loopback port that accepts but never answers, and
 * resolvesToLoopback checks name resolution. SetUp runs before each test and points SSL_CERT_FILE
 * at the test server's CA, so clients created during the test trust it.
 */
#include "net/http_client_fixture.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>

namespace tovin {

// Reads until a read returns 0, which ends the body. A read error is returned at once, and the
// bytes gathered so far are dropped.
Result<std::string> readAll(Response& r, size_t chunk) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.body->read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string gzipText(const std::string& plain) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack is room for the whole stream, so a single Z_FINISH call writes it all.
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The port stays 0 in the zeroed address, so bind picks a free port, which getsockname reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(fd_, 16);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

bool SilentListener::anyConnection() {
  // The socket is non-blocking, so this returns -1 at once when no connection is waiting.
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) ::close(c);
  return c >= 0;
}

bool resolvesToLoopback(const char* name) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  // Only the first IPv4 address returned is compared.
  bool ok = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(res);
  return ok;
}

void HttpClientTest::SetUp() {
  test::clearNetworkSettings();
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
}

}  // namespace tovin
