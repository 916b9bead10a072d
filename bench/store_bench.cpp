// The store engine against its peers in one run, on a release served by nginx with the
// sample configuration:
//   store_bench latency [--files N] [--delay MS]
//     N files of 1-64 KiB through bench/latency_relay (MS each way, default 25): the store
//     engine, the default build's one-file-at-a-time downloads, and
//     `curl --parallel --parallel-max 32` over HTTP/2, all through the relay.
//   store_bench throughput [--mib TOTAL]
//     files from 1 KiB to 256 MiB adding up to TOTAL MiB (default 1024), plain loopback:
//     the store engine against the default build's downloads.
// Each prints wall times and the ratios the chunk store promises.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "support/https_server.h"
#include "support/store_support.h"
#include "support/test_support.h"
#include "update/download.h"
#include "update/store_download.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tovin;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Release {
  std::vector<std::string> paths;
  std::vector<std::string> hashes;
};

Release makeRelease(const std::string& dir, const std::vector<size_t>& sizes) {
  Release r;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    const std::string content = test::makeContent(sizes[i], static_cast<unsigned>(i + 1));
    test::writeFile(dir + "/" + path, content);
    test::storeFile(dir, path);
    r.paths.push_back(path);
    r.hashes.push_back(sha256Of(content).value().hex());
  }
  return r;
}

struct Served {
  test::TestCertificates certs{{"127.0.0.1", "localhost"}};
  std::unique_ptr<test::Child> nginx, relay;
  int port = test::unusedLoopbackPort(), relayPort = 0;
  Served(const std::string& release, const test::TempDir& dir, int delayMs) {
    nginx = std::make_unique<test::Child>(
        std::vector<std::string>{SCRIPTS_DIR "/serve-release", release, std::to_string(port),
                                 certs.certFile(), certs.keyFile(), dir / "nginx"});
    test::waitFor([&] { return test::loopbackPortAccepts(port); });
    if (delayMs > 0) {
      relayPort = test::unusedLoopbackPort();
      relay = std::make_unique<test::Child>(
          std::vector<std::string>{BENCH_DIR "/latency_relay", std::to_string(relayPort),
                                   std::to_string(port), std::to_string(delayMs)});
      test::waitFor([&] { return test::loopbackPortAccepts(relayPort); });
    }
    ::setenv("SSL_CERT_FILE", certs.caFile().c_str(), 1);
  }
  std::string base() const {
    return "https://127.0.0.1:" + std::to_string(relayPort ? relayPort : port) + "/";
  }
};

double runDefault(const Served& s, const Release& r, const std::string& install) {
  HttpClient client;
  UpdateServer server{client, s.base()};
  const auto t = Clock::now();
  for (size_t i = 0; i < r.paths.size(); ++i) {
    Status done = downloadFile(server, install + "/" + r.paths[i], r.paths[i], r.hashes[i]);
    if (!done.ok()) std::fprintf(stderr, "default: %s\n", done.error().message().c_str());
  }
  return secondsSince(t);
}

double runStore(const Served& s, const Release& r, const std::string& install) {
  HttpClient client;
  UpdateServer server{client, s.base()};
  std::vector<StoreFile> files;
  for (size_t i = 0; i < r.paths.size(); ++i) {
    files.push_back({install + "/" + r.paths[i], r.paths[i], r.hashes[i]});
  }
  const auto t = Clock::now();
  Status done = downloadFromStore(server, install, files, {});
  if (!done.ok()) std::fprintf(stderr, "store: %s\n", done.error().message().c_str());
  return secondsSince(t);
}

double runCurl(const Served& s, const Release& r, const std::string& out) {
  std::vector<std::string> argv = {"/usr/bin/curl",  "-sS", "--http2",  "--parallel",
                                   "--parallel-max", "32",  "--cacert", s.certs.caFile(),
                                   "--create-dirs"};
  for (const std::string& p : r.paths) {
    argv.push_back("-o");
    argv.push_back(out + "/" + p);
    argv.push_back(s.base() + p);
  }
  const auto t = Clock::now();
  test::Outcome o = test::runToEnd(argv);
  if (o.status != 0) std::fprintf(stderr, "curl: %s\n", o.err.c_str());
  return secondsSince(t);
}

long option(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atol(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  test::clearNetworkSettings();
  test::TempDir dir;
  std::vector<size_t> sizes;
  if (mode == "latency") {
    const long n = option(argc, argv, "--files", 1000);
    for (long i = 0; i < n; ++i)
      sizes.push_back(1024 + static_cast<size_t>(i * 7919) % (63 * 1024));
  } else if (mode == "throughput") {
    long long left = option(argc, argv, "--mib", 1024) << 20;
    for (size_t size = 1024; left > 0; size = std::min<size_t>(size * 4, 256u << 20)) {
      const size_t take = std::min<long long>(static_cast<long long>(size), left);
      sizes.push_back(take);
      left -= static_cast<long long>(take);
    }
  } else {
    std::fprintf(stderr, "usage: store_bench latency|throughput [options]\n");
    return 2;
  }
  const Release release = makeRelease(dir / "release", sizes);
  const int delay = mode == "latency" ? static_cast<int>(option(argc, argv, "--delay", 25)) : 0;
  Served served(dir / "release", dir, delay);
  const double store = runStore(served, release, dir / "store-install");
  const double plain = runDefault(served, release, dir / "default-install");
  std::printf("%s: %zu files\n  store engine   %8.2f s\n  default build  %8.2f s\n", mode.c_str(),
              sizes.size(), store, plain);
  if (mode == "latency") {
    const double curl = runCurl(served, release, dir / "curl");
    std::printf("  curl --parallel-max 32 %8.2f s\n  store / curl = %.2f (promise <= 1.2)\n", curl,
                store / curl);
  } else {
    std::printf("  default / store = %.2f (promise >= 1.0)\n", plain / store);
  }
  return 0;
}
