/*
 * Starts a Python HTTPS server script as a child process with a freshly made test certificate, and
 * drives it over two pipes with a line protocol. Each call writes one command line to the child's
 * stdin and reads its stdout until a line "OK", "READY ..." or "ERR ...". Paths, headers and
 * bodies travel as hex (toHex), and replies are decoded with fromHex. command holds mutex_ and
 * keeps partial reads in pending_, so calls from several threads run one at a time. The
 * constructor waits for the READY line carrying the port; stop sends "quit" and then reaps or
 * kills the child.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so the server inherits the test's environment.
extern char** environ;

namespace tovin::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
// Bound on the whole reply to one command, not on each read.
constexpr auto kReplyTimeout = std::chrono::seconds(20);

bool isIpAddress(const std::string& name) {
  // 16 bytes fit an IPv6 address; inet_pton returns 1 only for a valid address.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Reads digit pairs, so "6869" gives "hi"; an odd trailing digit is ignored and a non-hex pair
// makes std::stoi throw.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The protocol's words for Route::Drop; any value not listed also gives "never".
const char* dropName(Route::Drop drop) {
  switch (drop) {
    case Route::Drop::always:
      return "always";
    case Route::Drop::onReusedConnection:
      return "reused";
    case Route::Drop::never:
      break;
  }
  return "never";
}

}  // namespace

// High nibble first: "/a" (0x2f, 0x61) gives "2f61".
std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The steps must run in order: a self-signed CA, then the server key and request, then the request
// signed by the CA with the extension file. `names` must not be empty, since its first entry
// becomes the common name.
TestCertificates::TestCertificates(const std::vector<std::string>& names) {
  caFile_ = dir_ / "ca.pem";
  certFile_ = dir_ / "server.pem";
  keyFile_ = dir_ / "server.key";
  std::string caKey = dir_ / "ca.key", csr = dir_ / "server.csr", ext = dir_ / "server.ext";
  // P-256 keys: made in milliseconds, unlike RSA, and every TLS peer here accepts them.
  runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", caKey, "-out", caFile_, "-days", "30", "-subj", "/CN=Tovin Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
  runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              keyFile_, "-out", csr, "-subj", "/CN=" + names.front()});
  std::string san;
  for (const std::string& name : names) {
    // Piece by piece, for GCC 12's -Wrestrict false positive at -O3.
    if (!san.empty()) san += ',';
    san += isIpAddress(name) ? "IP:" : "DNS:";
    san += name;
  }
  writeFile(ext, "subjectAltName=" + san +
                     "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n");
  std::random_device random;
  // OR with 1 makes the random serial odd, so it is never zero.
  runOpenssl({"x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey, "-set_serial",
              std::to_string(random() | 1u), "-days", "30", "-extfile", ext, "-out", certFile_});
}

// Compares names of equal length without regard to letter case; the first match wins, and nullopt
// means no header of that name was received.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) {
      return v;
    }
  }
  return std::nullopt;
}

// No extra certificate names and no document root.
HttpsServer::HttpsServer(int port) : HttpsServer(Options{port, {}, {}}) {}

// certs_ is built first, so the certificate files exist before the child is started with them.
HttpsServer::HttpsServer(Options options)
    : certs_([&] {
        std::vector<std::string> names{"127.0.0.1", "localhost"};
        names.insert(names.end(), options.extraNames.begin(), options.extraNames.end());
        return names;
      }()) {
  // A server that died must fail the test that talks to it, not kill the whole process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of other processes; the dup2 actions below give the child fds 0
  // and 1 without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The child's stderr goes here, to explain a failed start.
  std::string log = work_ / "server.log";
  std::vector<std::string> args{
      kPython,   std::string(TESTS_SOURCE_DIR) + "/support/https_server.py",
      "--port",  std::to_string(options.port),
      "--cert",  certs_.certFile(),
      "--key",   certs_.keyFile(),
      "--avoid", std::to_string(TOVIN_TEST_PORT)};
  if (!options.root.empty()) args.insert(args.end(), {"--root", options.root});
  // These pointers point into `args`, which must outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Truncated on each start, so the log holds only this server's output.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = ::posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end to the child's stdin and the read end from its stdout.
  // With the child's ends closed here, an exiting child shows as end-of-file or a failed write.
  toServer_ = in[1];
  fromServer_ = out[0];
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    pid_ = -1;
    ::close(toServer_);
    ::close(fromServer_);
    throw std::runtime_error(std::string("cannot start ") + kPython + ": " + std::strerror(rc));
  }
  // A server that cannot come up (port taken, bad certificate) says why in its log.
  std::vector<std::string> ready;
  try {
    // An empty command sends nothing and just waits for the greeting; ERR, timeout or loss of the
    // child all count as a failed start.
    ready = command("");
  } catch (const std::exception&) {
    ready.clear();
  }
  if (ready.empty() || ready.front().rfind("READY ", 0) != 0) {
    std::string why = readFile(log).value_or("");
    // A constructor that throws gets no destructor call, so the child is stopped here.
    stop();
    throw std::runtime_error("the test HTTPS server did not start: " + why);
  }
  // Skips "READY ": "READY 43117" gives 43117, the port actually bound when port 0 was asked for.
  port_ = std::stoi(ready.front().substr(6));
}

HttpsServer::~HttpsServer() {
  stop();
}

// After "quit", waits up to 5 s, checking every 5 ms, then kills the child. pid_ and both
// descriptors end at -1, so later calls only find nothing to do.
void HttpsServer::stop() {
  if (pid_ > 0) {
    try {
      command("quit");
    } catch (const std::exception&) {
      // it is killed below
    }
    ::close(toServer_);
    // Closing stdin gives the child end-of-file even if it never read "quit".
    toServer_ = -1;
    int status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  // Also closes the pipes when the child was never started or has already been reaped.
  if (toServer_ >= 0) ::close(toServer_);
  if (fromServer_ >= 0) ::close(fromServer_);
  toServer_ = fromServer_ = -1;
}

// Always the IP address, whatever extraNames holds.
std::string HttpsServer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

// Sends one command line (none when empty) and collects reply lines up to the one that
// ends it: "OK", "READY ...", or "ERR ...", which throws.
std::vector<std::string> HttpsServer::command(const std::string& line) {
  // Held across both the write and the reply, so one thread's reply lines cannot be taken by
  // another.
  std::lock_guard lock(mutex_);
  if (!line.empty()) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      // Loops over partial writes; with SIGPIPE ignored, writing to a dead child fails here
      // instead of killing the process.
      ssize_t n = ::write(toServer_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the test HTTPS server has gone");
      done += static_cast<size_t>(n);
    }
  }
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  for (;;) {
    size_t nl;
    // Complete lines already buffered are used before reading more; anything after the ending line
    // stays in pending_ for the next command.
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines.push_back(reply);
      if (reply == "OK" || reply.rfind("READY ", 0) == 0) return lines;
      // Lines read before the ERR are lost with the exception.
      if (reply.rfind("ERR", 0) == 0) throw std::runtime_error("test HTTPS server: " + reply);
    }
    // Recomputed on each pass, so all the reads for one reply share one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the test HTTPS server does not answer");
    pollfd p{fromServer_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout loops back, and the deadline check above then throws.
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fromServer_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end-of-file: the child has exited.
    if (n <= 0) throw std::runtime_error("the test HTTPS server has gone");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void HttpsServer::setRoot(const std::string& dir) {
  // Hex keeps spaces and newlines in paths from breaking the line protocol.
  command("root " + toHex(dir));
}

void HttpsServer::setMount(const std::string& prefix, const std::string& dir) {
  command("mount " + toHex(prefix) + " " + toHex(dir));
}

void HttpsServer::setRootHeaders(const std::string& fileName, const HeaderList& headers) {
  // The line reads "root-headers NAME name:value ...", with every part in hex.
  std::string line = "root-headers " + toHex(fileName);
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about temporaries joined
  // to literals here, a false positive that stops -Werror builds.
  for (const auto& [name, value] : headers) {
    line += ' ';
    line += toHex(name);
    line += ':';
    line += toHex(value);
  }
  command(line);
}

void HttpsServer::setRoute(const std::string& path, const Route& route) {
  std::ostringstream line;
  // Every numeric field is sent each time; the string fields only when not empty. A default route
  // for "/x" sends "route 2f78 status=200 chunked=0 cutAfter=-1 ... drop=never times=0".
  line << "route " << toHex(path) << " status=" << route.status;
  for (const auto& [name, value] : route.headers) {
    line << " header=" << toHex(name) << ":" << toHex(value);
  }
  if (!route.body.empty()) line << " body=" << toHex(route.body);
  if (!route.bodyFile.empty()) line << " file=" << toHex(route.bodyFile);
  if (!route.gzipAs.empty()) line << " gzip=" << toHex(route.gzipAs);
  line << " chunked=" << (route.chunked ? 1 : 0) << " cutAfter=" << route.cutAfter
       << " stallAfter=" << route.stallAfter << " delayMs=" << route.delayMs
       << " interimEveryMs=" << route.interimEveryMs << " throttle=" << route.bytesPerSecond
       << " closeAfter=" << (route.closeAfter ? 1 : 0) << " drop=" << dropName(route.drop)
       << " times=" << route.times;
  command(line.str());
}

void HttpsServer::clearRoutes() {
  command("clear-routes");
}

void HttpsServer::clearRequests() {
  command("clear-requests");
}

int HttpsServer::openConnections() {
  // The reply to "connections" carries the count on a line "C N"; -1 means no such line arrived.
  for (const std::string& line : command("connections")) {
    if (line.rfind("C ", 0) == 0) return std::stoi(line.substr(2));
  }
  return -1;
}

std::vector<ReceivedRequest> HttpsServer::requests() {
  std::vector<ReceivedRequest> out;
  for (const std::string& line : command("requests")) {
    // Each request is a line "R CONNECTION INDEX METHOD TARGET PROTOCOL NAME:VALUE ..."; other
    // lines are skipped.
    if (line.rfind("R ", 0) != 0) continue;
    std::istringstream words(line.substr(2));
    ReceivedRequest r;
    std::string method, target, protocol, header;
    words >> r.connection >> r.indexOnConnection >> method >> target >> protocol;
    r.method = fromHex(method);
    r.target = fromHex(target);
    r.protocol = fromHex(protocol);
    while (words >> header) {
      size_t colon = header.find(':');
      // Hex contains no colon, so the first colon always separates name from value.
      r.headers.emplace_back(fromHex(header.substr(0, colon)), fromHex(header.substr(colon + 1)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tovin::test
