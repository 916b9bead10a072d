// downloadFile of one large file from the tests' loopback HTTPS server, against
// `curl -o` of the same URL in the same run: throughput, and the peak RSS of each
// downloading process.
//   download_bench [--mib SIZE] [--dir DIR] [--rounds R]
// DIR (default /tmp/tovin-download-bench) keeps the served file between runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "release/check.h"
#include "support/https_server.h"
#include "transfer/download.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovin::bench::measure;
using tovin::bench::Run;
using tovin::bench::summarize;
using tovin::bench::Summary;

void makeSource(const std::string& path, long long mib) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size == mib * 1024 * 1024) return;
  std::fprintf(stderr, "generating %lld MiB at %s ...\n", mib, path.c_str());
  std::vector<char> block(1 << 20);
  unsigned x = 7;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (long long i = 0; i < mib; ++i) {
    for (char& c : block) c = static_cast<char>(x = x * 1664525u + 1013904223u, x >> 24);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The downloading process of each round: nothing but downloadFile, so its RSS is the
  // download's own.
  if (argc == 6 && std::string(argv[1]) == "--child") {
    tovin::HttpClient client;
    const tovin::UpdateServer server{client, argv[3]};
    tovin::Status err = tovin::downloadFile(server, argv[2], argv[4], argv[5]);
    if (!err.ok()) std::fprintf(stderr, "%s\n", err.error().message().c_str());
    return err.ok() ? 0 : 1;
  }
  long long mib = 1024;
  std::string dir = "/tmp/tovin-download-bench";
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--mib")
      mib = std::atoll(value.c_str());
    else if (key == "--dir")
      dir = value;
    else if (key == "--rounds")
      rounds = std::max(1, std::atoi(value.c_str()));
    else {
      std::fprintf(stderr, "usage: download_bench [--mib SIZE] [--dir DIR] [--rounds R]\n");
      return 2;
    }
  }
  std::filesystem::create_directories(dir + "/served");
  const std::string source = dir + "/served/big.bin";
  makeSource(source, mib);
  auto hash = tovin::calculateFileHash(source);  // also warms the page cache
  if (!hash.ok()) return 1;
  // What hashing alone costs, from the page cache: the part of any gap to curl that
  // verifying the content accounts for.
  auto hashStart = Clock::now();
  (void)tovin::calculateFileHash(source);
  const double hashSeconds = std::chrono::duration<double>(Clock::now() - hashStart).count();

  tovin::test::HttpsServer::Options options;
  options.root = dir + "/served";
  tovin::test::HttpsServer server(options);
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  const std::string url = server.url("big.bin"), self = "/proc/self/exe";
  const std::string ours = dir + "/Tovin/big.bin", theirs = dir + "/curl.bin";

  std::vector<Run> runs, curlRuns;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    // Each run starts with no dirty pages of the one before writing back under it.
    ::sync();
    runs.push_back(measure({self, "--child", ours, server.baseUrl(), "big.bin", *hash}));
    ::sync();
    curlRuns.push_back(
        measure({"curl", "-sS", "--fail", "--cacert", server.caFile(), "-o", theirs, url}));
    std::fprintf(stderr, "round %d: downloadFile %.2f s, curl %.2f s\n", r + 1, runs.back().seconds,
                 curlRuns.back().seconds);
  }
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);

  const double mb = static_cast<double>(mib) * 1024 * 1024 / 1e6;
  const Summary a = summarize(runs), b = summarize(curlRuns);
  std::printf("download of %lld MiB from the loopback HTTPS test server, %d rounds\n", mib, rounds);
  std::printf(
      "  downloadFile (stream, SHA-256, fsync, rename): best %.2f s (%.0f MB/s), median %.2f s\n",
      a.best, mb / a.best, a.median);
  std::printf(
      "  curl -o (same URL):                            best %.2f s (%.0f MB/s), median %.2f s\n",
      b.best, mb / b.best, b.median);
  std::printf("  throughput ratio downloadFile/curl: best %.2f, median %.2f (target >= 0.80)\n",
              b.best / a.best, b.median / a.median);
  std::printf("  SHA-256 of the same bytes alone, page cache warm: %.2f s\n", hashSeconds);
  std::printf("  peak RSS of the downloading process: %.1f MB (target < 40 MB); curl's %.1f MB\n",
              a.maxRssKiB / 1024.0, b.maxRssKiB / 1024.0);
  return 0;
}
