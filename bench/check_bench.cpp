// The start-up check of a whole install (stale-download sweep plus categorizeFilesForUpdate)
// against `openssl dgst -sha256` over the same files, page cache warm, in the same run.
//   check_bench [--files N] [--mib TOTAL] [--dir DIR] [--rounds R]
// DIR (default /tmp/tovin-check-bench) is filled once and reused while its size matches.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "update/check.h"
#include "update/download.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int files = 2000;
  long long mib = 2048;
  std::string dir = "/tmp/tovin-check-bench";
  int rounds = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--files")
      o.files = std::atoi(value.c_str());
    else if (key == "--mib")
      o.mib = std::atoll(value.c_str());
    else if (key == "--dir")
      o.dir = value;
    else if (key == "--rounds")
      o.rounds = std::atoi(value.c_str());
    else {
      std::fprintf(stderr,
                   "usage: check_bench [--files N] [--mib TOTAL] [--dir DIR] [--rounds R]\n");
      std::exit(2);
    }
  }
  return o;
}

// Sizes from a few KiB to twice the mean, summing to the total; spread over folders the
// way an install is (program, dbc, resources, others).
std::vector<std::pair<std::string, long long>> layout(const Options& o) {
  const char* folders[] = {"dbc", "resources/textures", "resources/sounds", "data", "lib"};
  const long long total = o.mib * 1024 * 1024, mean = total / o.files;
  std::vector<std::pair<std::string, long long>> files;
  long long left = total;
  unsigned x = 12345;
  for (int i = 0; i < o.files; ++i) {
    x = x * 1103515245u + 12345u;
    long long size =
        i + 1 == o.files ? left : std::min(left, 4096 + (mean * 2 - 4096) * (x % 1000) / 999);
    left -= size;
    std::string name =
        i == 0 ? "tovin" : std::string(folders[i % 5]) + "/f" + std::to_string(i) + ".bin";
    files.emplace_back(name, size);
  }
  return files;
}

void generate(const std::string& installDir,
              const std::vector<std::pair<std::string, long long>>& files) {
  std::vector<char> block(1 << 20);
  unsigned x = 1;
  for (char& c : block) c = static_cast<char>(x = x * 1664525u + 1013904223u, x >> 24);
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, size] = files[i];
    std::string path = installDir + "/" + name;
    (void)tovin::makeDirs(tovin::parentDir(path));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Each file starts at another offset, so no two files are equal.
    long long written = 0, offset = static_cast<long long>(i * 4099) % (1 << 19);
    while (written < size) {
      long long n =
          std::min<long long>(size - written, static_cast<long long>(block.size()) - offset);
      out.write(block.data() + offset, n);
      written += n;
      offset = 0;
    }
  }
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double runOpenssl(const std::vector<std::string>& paths) {
  std::vector<std::string> args{"openssl", "dgst", "-sha256"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run openssl\n");
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  auto elapsed = seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "openssl failed\n");
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto files = layout(o);
  const std::string installDir = o.dir + "/Tovin";
  const std::string marker =
      o.dir + "/layout-" + std::to_string(o.files) + "-" + std::to_string(o.mib);
  struct stat st;
  if (::stat(marker.c_str(), &st) != 0) {
    std::fprintf(stderr, "generating %d files, %lld MiB in %s ...\n", o.files, o.mib,
                 installDir.c_str());
    std::filesystem::remove_all(o.dir);
    generate(installDir, files);
    std::ofstream(marker).put('\n');
  }

  // One pass warms the page cache and yields the manifest every later pass must match.
  tovin::Manifest manifest;
  std::vector<std::string> paths;
  long long bytes = 0;
  for (const auto& [name, size] : files) {
    auto digest = tovin::calculateFileHash(installDir + "/" + name);
    if (!digest.ok()) {
      std::fprintf(stderr, "%s\n", digest.error().message().c_str());
      return 1;
    }
    manifest.push_back({name, *digest});
    paths.push_back(installDir + "/" + name);
    bytes += size;
  }
  runOpenssl(paths);

  double best = 1e9, bestOpenssl = 1e9;
  for (int r = 0; r < o.rounds; ++r) {
    auto start = Clock::now();
    tovin::removeStaleDownloads(manifest, installDir);
    tovin::UpdateSet updates = tovin::categorizeFilesForUpdate(manifest, installDir);
    best = std::min(best, seconds(Clock::now() - start));
    if (!updates.empty()) {
      std::fprintf(stderr, "the check found outdated files in a current install\n");
      return 1;
    }
    bestOpenssl = std::min(bestOpenssl, runOpenssl(paths));
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("local check: %zu files, %.0f MB, best of %d rounds, page cache warm\n", files.size(),
              mb, o.rounds);
  std::printf("  launcher check (sweep + categorize): %.3f s  %.0f MB/s\n", best, mb / best);
  std::printf("  openssl dgst -sha256 (same files):   %.3f s  %.0f MB/s\n", bestOpenssl,
              mb / bestOpenssl);
  std::printf("  ratio launcher/openssl time: %.3f (target <= 1.10)\n", best / bestOpenssl);
  return 0;
}
