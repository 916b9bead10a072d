// The start-up check of a whole install (stale-download sweep plus categorizeFilesForUpdate)
// against `openssl dgst -sha256` over the same files, on one thread, on two and on the pool
// this machine gets, in interleaved rounds; page cache warm, and with --cold also with
// every file evicted from the page cache first, beside `cat` of the same files. Each check
// runs in a process of its own, whose peak resident memory is reported.
//   check_bench [--files N] [--mib TOTAL] [--same-size] [--dir DIR] [--rounds R] [--cold R]
// DIR (default /tmp/tovin-check-bench) is filled once and reused while its layout matches.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "fs/paths.h"
#include "release/check.h"
#include "transfer/download.h"

namespace {

struct Options {
  int files = 2000;
  long long mib = 2048;
  bool sameSize = false;
  std::string dir = "/tmp/tovin-check-bench";
  int rounds = 3;
  int coldRounds = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--same-size") {
      o.sameSize = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) key = "";
    std::string value = key.empty() ? "" : argv[i + 1];
    if (key == "--files")
      o.files = std::atoi(value.c_str());
    else if (key == "--mib")
      o.mib = std::atoll(value.c_str());
    else if (key == "--dir")
      o.dir = value;
    else if (key == "--rounds")
      o.rounds = std::atoi(value.c_str());
    else if (key == "--cold")
      o.coldRounds = std::atoi(value.c_str());
    else {
      std::fprintf(stderr,
                   "usage: check_bench [--files N] [--mib TOTAL] [--same-size] [--dir DIR] "
                   "[--rounds R] [--cold R]\n");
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
    long long size = i + 1 == o.files ? left
                     : o.sameSize     ? mean
                                      : std::min(left, 4096 + (mean * 2 - 4096) * (x % 1000) / 999);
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

// Drops the files' pages from the page cache (they are clean: the layout was synced
// after it was written), and says how much of them is still cached.
double evict(const std::vector<std::string>& paths) {
  long long pages = 0, resident = 0;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  for (const std::string& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        std::vector<unsigned char> v((st.st_size + pageSize - 1) / pageSize);
        if (::mincore(map, st.st_size, v.data()) == 0) {
          for (unsigned char c : v) resident += c & 1;
        }
        pages += static_cast<long long>(v.size());
        ::munmap(map, st.st_size);
      }
    }
    ::close(fd);
  }
  return pages == 0 ? 0.0 : static_cast<double>(resident) / static_cast<double>(pages);
}

// The child: the check of DIR against the "hash path" lines of LIST, on the pool given;
// exits 0 when the install is current.
int runCheck(const std::string& installDir, const std::string& list, size_t threads, bool turns) {
  tovin::Manifest manifest;
  std::ifstream in(list);
  for (std::string hash, path; in >> hash >> path;) manifest.push_back({path, hash});
  tovin::removeStaleDownloads(manifest, installDir);
  const tovin::UpdateSet updates = tovin::categorizeFilesForUpdate(
      manifest, installDir, {.threads = threads, .diskReadsTakeTurns = turns});
  return updates.empty() ? 0 : 3;
}

struct Config {
  std::string name;
  tovin::HashPool pool;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return runCheck(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), argv[5][0] == '1');
  }
  const Options o = parse(argc, argv);
  const auto files = layout(o);
  const std::string installDir = o.dir + "/Tovin";
  const std::string marker = o.dir + "/layout-" + std::to_string(o.files) + "-" +
                             std::to_string(o.mib) + (o.sameSize ? "-same" : "");
  struct stat st;
  if (::stat(marker.c_str(), &st) != 0) {
    std::fprintf(stderr, "generating %d files, %lld MiB in %s ...\n", o.files, o.mib,
                 installDir.c_str());
    std::filesystem::remove_all(o.dir);
    generate(installDir, files);
    ::sync();  // clean pages, which eviction can drop
    std::ofstream(marker).put('\n');
  }

  // The manifest every pass must match, made once; the pass warms the page cache.
  std::vector<std::string> paths;
  long long bytes = 0;
  for (const auto& [name, size] : files) {
    paths.push_back(installDir + "/" + name);
    bytes += size;
  }
  const auto hashes = tovin::calculateFileHashes(paths, tovin::hashPoolFor(installDir));
  const std::string list = o.dir + "/manifest.txt";
  {
    std::ofstream out(list);
    for (size_t i = 0; i < files.size(); ++i) {
      if (!hashes[i].ok()) {
        std::fprintf(stderr, "%s\n", hashes[i].error().message().c_str());
        return 1;
      }
      out << *hashes[i] << ' ' << files[i].first << '\n';
    }
  }

  const tovin::HashPool machine = tovin::hashPoolFor(installDir);
  const std::vector<Config> configs = {
      {"check, 1 thread", {.threads = 1}},
      {"check, 2 threads", {.threads = 2}},
      {"check, this machine's pool (" + std::to_string(machine.threads) + " threads" +
           (machine.diskReadsTakeTurns ? ", rotational: uncached files take turns)" : ")"),
       machine},
  };
  auto check = [&](const Config& c) {
    return tovin::bench::measure({"/proc/self/exe", "--child", installDir, list,
                                  std::to_string(c.pool.threads),
                                  c.pool.diskReadsTakeTurns ? "1" : "0"});
  };
  std::vector<std::string> opensslArgs{"openssl", "dgst", "-sha256"};
  opensslArgs.insert(opensslArgs.end(), paths.begin(), paths.end());
  std::vector<std::string> catArgs{"cat"};
  catArgs.insert(catArgs.end(), paths.begin(), paths.end());
  const double mb = static_cast<double>(bytes) / 1e6;

  auto report = [&](const char* title, int rounds,
                    const std::vector<std::vector<tovin::bench::Run>>& runs,
                    const std::vector<tovin::bench::Run>& openssl,
                    const std::vector<tovin::bench::Run>& cat) {
    const auto peer = tovin::bench::summarize(openssl);
    std::printf("%s: %zu files, %.0f MB, best of %d interleaved rounds\n", title, files.size(), mb,
                rounds);
    for (size_t k = 0; k < configs.size(); ++k) {
      const auto s = tovin::bench::summarize(runs[k]);
      std::printf("  %-62s %7.3f s %6.0f MB/s  %.2f x openssl  peak %5.1f MB\n",
                  configs[k].name.c_str(), s.best, mb / s.best, s.best / peer.best,
                  static_cast<double>(s.maxRssKiB) / 1024.0);
    }
    std::printf("  %-62s %7.3f s %6.0f MB/s\n", "openssl dgst -sha256 (same files)", peer.best,
                mb / peer.best);
    if (!cat.empty()) {
      const auto c = tovin::bench::summarize(cat);
      std::printf("  %-62s %7.3f s %6.0f MB/s\n", "cat (same files)", c.best, mb / c.best);
    }
  };

  (void)tovin::bench::measure(opensslArgs, true);
  std::vector<std::vector<tovin::bench::Run>> warm(configs.size());
  std::vector<tovin::bench::Run> warmOpenssl;
  for (int r = 0; r < o.rounds; ++r) {
    for (size_t k = 0; k < configs.size(); ++k) warm[k].push_back(check(configs[k]));
    warmOpenssl.push_back(tovin::bench::measure(opensslArgs, true));
  }
  report("page cache warm", o.rounds, warm, warmOpenssl, {});

  if (o.coldRounds > 0) {
    std::vector<std::vector<tovin::bench::Run>> cold(configs.size());
    std::vector<tovin::bench::Run> coldOpenssl, coldCat;
    double left = 0;
    for (int r = 0; r < o.coldRounds; ++r) {
      left = std::max(left, evict(paths));
      coldCat.push_back(tovin::bench::measure(catArgs, true));
      for (size_t k = 0; k < configs.size(); ++k) {
        left = std::max(left, evict(paths));
        cold[k].push_back(check(configs[k]));
      }
      left = std::max(left, evict(paths));
      coldOpenssl.push_back(tovin::bench::measure(opensslArgs, true));
    }
    report("page cache cold (each file evicted with posix_fadvise DONTNEED)", o.coldRounds, cold,
           coldOpenssl, coldCat);
    std::printf("  still cached after eviction: at most %.1f %% of the pages\n", left * 100.0);
  }
  return 0;
}
