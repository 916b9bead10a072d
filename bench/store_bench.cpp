// The store engine against its peers in one run, on a release published with
// tovin-manifest make --store and served by nginx with the sample configuration:
//   store_bench latency [--files N] [--delay MS]
//     N files of 1-64 KiB through bench/latency_relay (MS each way, default 25): the store
//     engine, the default build's one-file-at-a-time downloads, and
//     `curl --parallel --parallel-max 32` over HTTP/2, all through the relay.
//   store_bench throughput [--mib TOTAL] [--rounds R]
//     files from 1 KiB to 256 MiB adding up to TOTAL MiB (default 1024), plain loopback:
//     the store engine against the default build's downloads, in turn, best of R (3).
//   store_bench resume [--mib SIZE]
//     one file of SIZE MiB (default 512): the engine, in a process of its own, is killed
//     (SIGKILL) once half the file is on disk; the next run's bytes as nginx sent them.
//   store_bench memory [--mib SIZE]
//     an install holding a file of SIZE MiB (default 4096) whose second half changed: the
//     peak resident memory of a process updating it, above what it held before it began.
// Each prints what it measured and the ratio the chunk store promises. TOVIN_MANIFEST names
// another tovin-manifest to publish with. latency and throughput take --keepalive N: nginx
// then closes each connection after N requests (its own default is 1,000; the sample's
// configuration keeps one for 100,000).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "child_run.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "transfer/download.h"
#include "transfer/store_download.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tovin;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The CPU time this process has used so far, all its threads together: on a machine whose
// cores are shared the wall time follows it.
double cpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr size_t kBlock = 1 << 20;

// `size` bytes that no other block shares: splitmix64 has a period of 2^64, where a
// 32-bit generator (as the tests' makeContent) runs through its whole cycle in 4 GiB, so
// that large files made of it repeat each other and the store finds them on disk.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}
std::string blockContent(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  // Each block starts at a point of the cycle of its own, scattered by the mix: blocks
  // whose seeds are close would otherwise run along the same stretch of it.
  uint64_t x = mix64(seed);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t z = mix64(x += 0x9e3779b97f4a7c15u);
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, size - i));
  }
  return out;
}

// Writes `size` bytes of incompressible content, block by block (no file is held in
// memory whole), and returns its SHA-256. Blocks before `changedFrom` are the same for
// every `variant`; the later ones differ.
std::string writeContent(const std::string& path, size_t size, unsigned seed, unsigned variant = 0,
                         size_t changedFrom = SIZE_MAX) {
  test::writeFile(path, "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Sha256 sha;
  for (size_t offset = 0, k = 0; offset < size; offset += kBlock, ++k) {
    const size_t n = std::min(kBlock, size - offset);
    // A block's seed: which file, which block, which variant, each in bits of its own.
    const uint64_t blockSeed =
        (uint64_t{seed} << 40) + (uint64_t{k} << 8) + (offset >= changedFrom ? variant : 0u) + 1;
    const std::string block = blockContent(n, blockSeed);
    out.write(block.data(), static_cast<std::streamsize>(n));
    sha.update(block.data(), n);
  }
  return sha.finishHex().value();
}

struct Release {
  std::string dir, store;
  std::vector<std::string> paths;
  std::vector<std::string> hashes;
};

// The release's files, then its manifest and its store as a publisher makes them.
Release makeRelease(const test::TempDir& dir, const std::vector<size_t>& sizes) {
  Release r{dir / "release", dir / "store", {}, {}};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    r.hashes.push_back(writeContent(r.dir + "/" + path, sizes[i], static_cast<unsigned>(i + 1)));
    r.paths.push_back(path);
  }
  const auto t = Clock::now();
  const char* tool = std::getenv("TOVIN_MANIFEST");
  test::outputOf({tool ? tool : TOVIN_MANIFEST_PATH, "make", r.dir, "-o", dir / "manifest.json",
                  "--store", r.store, "--allow-no-program"},
                 std::chrono::hours(1));
  std::printf("  (make --store: %.1f s)\n", secondsSince(t));
  // Served below the release as store/, as serve-release serves ROOT/store by default.
  if (::symlink(r.store.c_str(), (r.dir + "/store").c_str()) != 0) std::perror("symlink");
  return r;
}

struct Served {
  test::TestCertificates certs{{"127.0.0.1", "localhost"}};
  std::string state;
  std::unique_ptr<test::Child> nginx, relay;
  int port = test::unusedLoopbackPort(), relayPort = 0;
  Served(const Release& release, const std::string& stateDir, int delayMs, long keepalive = 0)
      : state(stateDir) {
    if (keepalive > 0) ::setenv("TOVIN_KEEPALIVE_REQUESTS", std::to_string(keepalive).c_str(), 1);
    nginx = std::make_unique<test::Child>(
        std::vector<std::string>{SCRIPTS_DIR "/serve-release", release.dir, std::to_string(port),
                                 certs.certFile(), certs.keyFile(), state});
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
  // How many requests for the store nginx has answered, and how many of them with 200: a
  // store nginx cannot reach would have the engine fall back to whole files unseen.
  std::pair<int, int> storeRequests() const {
    std::istringstream lines(test::readFile(state + "/access.log").value_or(""));
    int all = 0, found = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" /store/") == std::string::npos) continue;
      ++all;
      if (line.find(" 200 ") != std::string::npos) ++found;
    }
    return {all, found};
  }
  // The body bytes nginx has sent so far.
  double bytesSent() const {
    std::istringstream lines(test::readFile(state + "/access.log").value_or(""));
    double total = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string method, target, protocol, status;
      double bytes = 0;
      words >> method >> target >> protocol >> status >> bytes;
      total += bytes;
    }
    return total;
  }
};

double runDefault(const Served& s, const Release& r, const std::string& install) {
  HttpClient client;
  UpdateServer server{client, s.base()};
  const auto t = Clock::now();
  const double cpu = cpuSeconds();
  for (size_t i = 0; i < r.paths.size(); ++i) {
    Status done = downloadFile(server, install + "/" + r.paths[i], r.paths[i], r.hashes[i]);
    if (!done.ok()) std::fprintf(stderr, "default: %s\n", done.error().message().c_str());
  }
  std::printf("  (default build: %.2f s of CPU)\n", cpuSeconds() - cpu);
  return secondsSince(t);
}

std::vector<StoreFile> storeFiles(const Release& r, const std::string& install) {
  std::vector<StoreFile> files;
  for (size_t i = 0; i < r.paths.size(); ++i) {
    files.push_back({install + "/" + r.paths[i], r.paths[i], r.hashes[i]});
  }
  return files;
}

// This process's threads now, as the system counts them.
long threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  }
  return 0;
}

double runStore(const Served& s, const Release& r, const std::string& install) {
  HttpClient client;
  UpdateServer server{client, s.base()};
  const std::vector<StoreFile> files = storeFiles(r, install);
  // The most threads the process had while the engine ran, besides this sampler.
  std::atomic<long> peak = threadCount();
  std::atomic<bool> running = true;
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), threadCount() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto t = Clock::now();
  const double cpu = cpuSeconds();
  Status done = downloadFromStore(server, {}, files, {});
  const double took = secondsSince(t);
  running = false;
  sampler.join();
  if (!done.ok()) std::fprintf(stderr, "store: %s\n", done.error().message().c_str());
  std::printf("  (store engine: %.2f s of CPU, at most %ld threads in the process)\n",
              cpuSeconds() - cpu, peak.load());
  return took;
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

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// store_bench fetch BASE INSTALL PATH HASH RSS_FILE: one file through the engine, in a
// process of its own; RSS_FILE receives what the process held before the engine began.
int fetch(char** argv) {
  HttpClient client;
  UpdateServer server{client, argv[2]};
  const std::string install = argv[3];
  const std::vector<StoreFile> files = {{install + "/" + argv[4], argv[4], argv[5]}};
  test::writeFile(argv[6], std::to_string(residentKiB()));
  Status done = downloadFromStore(server, {}, files, {});
  if (!done.ok()) {
    std::fprintf(stderr, "store: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}

std::vector<std::string> fetchArgs(const Served& s, const Release& r, const std::string& install,
                                   const std::string& rssFile) {
  return {"/proc/self/exe", "fetch", s.base(), install, r.paths[0], r.hashes[0], rssFile};
}

// Bytes allocated to the partial download of `target`: what the engine has written.
double partialBytes(const std::string& target) {
  const std::string folder = target.substr(0, target.rfind('/'));
  double most = 0;
  for (const std::string& name : test::listDir(folder)) {
    struct stat st;
    if (isPartialName(name) && ::stat((folder + "/" + name).c_str(), &st) == 0) {
      most = std::max(most, static_cast<double>(st.st_blocks) * 512);
    }
  }
  return most;
}

int resume(const test::TempDir& dir, size_t mib) {
  const Release release = makeRelease(dir, {mib << 20});
  const double size = static_cast<double>(mib << 20);
  const std::string install = dir / "install";
  const std::string target = install + "/" + release.paths[0];
  test::writeFile(target, "old");
  double firstSent = 0;
  {
    Served served(release, dir / "nginx-first", 0);
    test::Child first(fetchArgs(served, release, install, dir / "rss"));
    // A child that ends on its own (it could not connect, or the file was small enough to
    // finish) says why, instead of leaving the wait to run out.
    bool ended = false;
    test::waitFor(
        [&] {
          ended = first.wait(std::chrono::milliseconds(0)).has_value();
          return ended || partialBytes(target) >= size / 2;
        },
        std::chrono::minutes(10));
    ::kill(first.pid(), SIGKILL);
    first.wait();
    if (!first.stderrText().empty()) std::fprintf(stderr, "%s", first.stderrText().c_str());
    if (ended) {
      std::fprintf(stderr, "resume: the first run ended before it was killed\n");
      return 1;
    }
    std::printf("  killed with %.1f %% of the file on disk\n", 100 * partialBytes(target) / size);
    ::sleep(1);  // nginx logs the requests the kill cut short
    firstSent = served.bytesSent();
  }
  Served served(release, dir / "nginx-second", 0);
  bench::measure(fetchArgs(served, release, install, dir / "rss"), true);
  const bool whole = test::readFile(target).has_value() &&
                     sha256Of(*test::readFile(target)).value().hex() == release.hashes[0];
  std::printf(
      "resume: %zu MiB file%s\n  first run sent    %5.1f %%\n  next start moved  %5.1f %%"
      " (promise <= 55)\n",
      mib, whole ? "" : " (NOT COMPLETE)", 100 * firstSent / size, 100 * served.bytesSent() / size);
  return whole ? 0 : 1;
}

int memory(const test::TempDir& dir, size_t mib) {
  const Release release = makeRelease(dir, {mib << 20});
  const std::string install = dir / "install";
  // The installed copy: the same first half, then other bytes.
  writeContent(install + "/" + release.paths[0], mib << 20, 1, 1, (mib << 20) / 2);
  Served served(release, dir / "nginx", 0);
  const bench::Run run = bench::measure(fetchArgs(served, release, install, dir / "rss"), true);
  const long before = std::atol(test::readFile(dir / "rss").value_or("0").c_str());
  std::printf(
      "memory: updating a %zu MiB file, half of it changed, in %.1f s\n"
      "  held before %6.1f MB, peak %6.1f MB: %.1f MB for the update (promise <= 64)\n"
      "  moved %.1f %% of the file\n",
      mib, run.seconds, before / 1024.0, run.maxRssKiB / 1024.0, (run.maxRssKiB - before) / 1024.0,
      100 * served.bytesSent() / static_cast<double>(mib << 20));
  return 0;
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
  // The fetching child keeps the trust store its parent set for the test CA.
  if (mode == "fetch" && argc == 7) return fetch(argv);
  test::clearNetworkSettings();
  test::TempDir dir;
  if (mode == "resume") return resume(dir, static_cast<size_t>(option(argc, argv, "--mib", 512)));
  if (mode == "memory") return memory(dir, static_cast<size_t>(option(argc, argv, "--mib", 4096)));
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
    std::fprintf(stderr, "usage: store_bench latency|throughput|resume|memory [options]\n");
    return 2;
  }
  const Release release = makeRelease(dir, sizes);
  const int delay = mode == "latency" ? static_cast<int>(option(argc, argv, "--delay", 25)) : 0;
  const long keepalive = option(argc, argv, "--keepalive", 0);
  if (keepalive > 0)
    std::printf("  (nginx closes each connection after %ld requests)\n", keepalive);
  Served served(release, dir / "nginx", delay, keepalive);
  // Rounds in turn, each installing afresh: on a shared machine the best of each is what
  // the machine allowed, and a ratio of times taken minutes apart would say little.
  const long rounds = mode == "throughput" ? std::max(1L, option(argc, argv, "--rounds", 3)) : 1;
  std::vector<double> stores, plains;
  for (long round = 0; round < rounds; ++round) {
    std::filesystem::remove_all(dir / "store-install");
    std::filesystem::remove_all(dir / "default-install");
    stores.push_back(runStore(served, release, dir / "store-install"));
    if (round == 0) {
      const auto [storeAsked, storeFound] = served.storeRequests();
      std::printf("  store requests %d, found %d\n", storeAsked, storeFound);
    }
    plains.push_back(runDefault(served, release, dir / "default-install"));
    std::printf("  round %ld: store %.2f s, default %.2f s\n", round + 1, stores.back(),
                plains.back());
  }
  const double store = *std::min_element(stores.begin(), stores.end());
  const double plain = *std::min_element(plains.begin(), plains.end());
  std::printf("%s: %zu files, best of %ld\n  store engine   %8.2f s\n  default build  %8.2f s\n",
              mode.c_str(), sizes.size(), rounds, store, plain);
  if (mode == "latency") {
    const double curl = runCurl(served, release, dir / "curl");
    std::printf("  curl --parallel-max 32 %8.2f s\n  store / curl = %.2f (promise <= 1.2)\n", curl,
                store / curl);
  } else {
    std::printf("  default / store = %.2f (promise >= 1.0)\n", plain / store);
  }
  return 0;
}
