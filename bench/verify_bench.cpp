// `tovin-manifest verify` of a whole release served by nginx with the sample server block
// (scripts/serve-release) below an update address with a path, against curl fetching the
// same files from the same nginx in the same run: throughput, and the peak RSS of each.
//   verify_bench [--mib SIZE] [--rounds R] [--dir DIR]
// curl fetches the files one after another over one connection, as the launcher does;
// verify has four files in flight.
// Three quarters of SIZE (default 1024 MiB) are four large files, the rest 64 KiB files;
// the content does not compress, like most game data. DIR (default
// /tmp/tovin-verify-bench) keeps the release between runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tovin::bench::measure;
using tovin::bench::Run;
using tovin::bench::summarize;

constexpr long long kSmallFile = 64 * 1024;

struct ReleaseFile {
  std::string path;
  long long size;
};

std::vector<ReleaseFile> layout(long long mib) {
  const long long total = mib * 1024 * 1024;
  std::vector<ReleaseFile> files = {{"tovin", 4096}};
  for (int i = 0; i < 4; ++i)
    files.push_back({"data/big" + std::to_string(i) + ".pak", total * 3 / 16});
  for (long long i = 0, n = total / 4 / kSmallFile; i < n; ++i) {
    files.push_back(
        {"resources/r" + std::to_string(i / 100) + "/" + std::to_string(i) + ".res", kSmallFile});
  }
  return files;
}

void writeRelease(const std::string& dir, const std::vector<ReleaseFile>& files) {
  std::vector<char> block(1 << 20);
  unsigned x = 7;
  for (const ReleaseFile& f : files) {
    fs::create_directories(fs::path(dir + "/" + f.path).parent_path());
    std::ofstream out(dir + "/" + f.path, std::ios::binary | std::ios::trunc);
    for (long long left = f.size; left > 0;) {
      const long long n = std::min<long long>(left, static_cast<long long>(block.size()));
      for (long long i = 0; i < n; ++i)
        block[i] = static_cast<char>(x = x * 1664525u + 1013904223u, x >> 24);
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void run(const std::vector<std::string>& args) {
  (void)measure(args, true);
}

// nginx goes with the benchmark, also when a failed run ends it early.
pid_t nginx = -1;
void stopNginx() {
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    nginx = -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = 1024;
  int rounds = 5;
  std::string dir = "/tmp/tovin-verify-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--mib")
      mib = std::max(1LL, std::atoll(value.c_str()));
    else if (key == "--rounds")
      rounds = std::max(1, std::atoi(value.c_str()));
    else if (key == "--dir")
      dir = value;
    else {
      std::fprintf(stderr, "usage: verify_bench [--mib SIZE] [--rounds R] [--dir DIR]\n");
      return 2;
    }
  }
  const std::vector<ReleaseFile> files = layout(mib);
  const std::string release = dir + "/release-" + std::to_string(mib);
  if (!fs::exists(release + "/manifest-linux.json")) {
    std::fprintf(stderr, "writing a release of %lld MiB in %zu files at %s ...\n", mib,
                 files.size(), release.c_str());
    fs::remove_all(release);
    writeRelease(release, files);
    run({TOVIN_MANIFEST_PATH, "make", release, "-o", release + "/manifest-linux.json"});
  }
  run({SCRIPTS_DIR "/make-test-ca", dir + "/ca"});
  // Both trust the test CA alone, as curl --cacert does: each of verify's clients would
  // otherwise read and parse the whole system store once, a fixed cost of its start.
  ::setenv("SSL_CERT_FILE", (dir + "/ca/ca.pem").c_str(), 1);
  fs::create_directories(dir + "/no-certs");
  ::setenv("SSL_CERT_DIR", (dir + "/no-certs").c_str(), 1);

  const int port = freeLoopbackPort();
  const std::string portText = std::to_string(port);
  std::vector<std::string> serveArgs = {
      SCRIPTS_DIR "/serve-release", release,        portText, dir + "/ca/server.pem",
      dir + "/ca/server.key",       dir + "/nginx", "",       "/game/"};
  std::vector<char*> serveArgv;
  for (auto& a : serveArgs) serveArgv.push_back(a.data());
  serveArgv.push_back(nullptr);
  std::atexit(stopNginx);
  if (posix_spawn(&nginx, serveArgv[0], nullptr, nullptr, serveArgv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start nginx\n");
    return 1;
  }
  for (int i = 0; i < 100 && !accepts(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string base = "https://127.0.0.1:" + portText + "/game/";

  // curl makes the launcher's requests: HTTP/2, Accept-Encoding gzip, one connection.
  const std::string curlConfig = dir + "/curl.cfg";
  {
    std::ofstream out(curlConfig, std::ios::trunc);
    out << "url = \"" << base << "manifest-linux.json\"\noutput = \"/dev/null\"\n";
    for (const ReleaseFile& f : files)
      out << "url = \"" << base << f.path << "\"\noutput = \"/dev/null\"\n";
  }
  const std::vector<std::string> verify = {TOVIN_MANIFEST_PATH, "verify", base};
  const std::vector<std::string> curl = {"curl",    "-sS",      "--fail",           "--compressed",
                                         "--http2", "--cacert", dir + "/ca/ca.pem", "-K",
                                         curlConfig};
  run(verify);  // warms the page cache, and checks that the release verifies at all
  run(curl);

  std::vector<Run> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(measure(verify, true));
    theirs.push_back(measure(curl, true));
    std::fprintf(stderr, "round %d: verify %.2f s, curl %.2f s\n", r + 1, ours.back().seconds,
                 theirs.back().seconds);
  }
  stopNginx();

  const double mb = static_cast<double>(mib) * 1024 * 1024 / 1e6;
  const auto a = summarize(ours), b = summarize(theirs);
  std::printf(
      "verify of %lld MiB in %zu files (largest %lld MiB) from nginx on loopback, %d rounds\n", mib,
      files.size(), mib * 3 / 16, rounds);
  std::printf("  tovin-manifest verify (fetch, SHA-256): best %.2f s (%.0f MB/s), median %.2f s\n",
              a.best, mb / a.best, a.median);
  std::printf("  curl, same URLs, -o /dev/null:          best %.2f s (%.0f MB/s), median %.2f s\n",
              b.best, mb / b.best, b.median);
  std::printf("  throughput ratio verify/curl: best %.2f, median %.2f (target >= 0.90)\n",
              b.best / a.best, b.median / a.median);
  std::printf("  peak RSS: verify %.1f MB, curl %.1f MB\n", a.maxRssKiB / 1024.0,
              b.maxRssKiB / 1024.0);
  return 0;
}
