// Bytes a store-mode launcher moves to go from one release (or none) to another: the
// index of every file whose digest changed, and the stored (compressed) size of every
// chunk of those files that no old file holds, each counted once. Runs the store's own
// cutter and codec; no network. bench/store_scenarios generates the scenarios and the
// peers to compare with.
//   store_bytes OLD NEW     OLD and NEW: two files, or two release folders; OLD may be
//                           "-" for a first install
// Prints: moved bytes, NEW's bytes, moved as % of NEW, chunk count, mean chunk size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/sha256.h"
#include "store/codec.h"
#include "store/cutter.h"
#include "store/index.h"

namespace fs = std::filesystem;
using namespace tovin;

namespace {

// Relative path -> local path of every regular file below `root` (or `root` itself).
std::map<std::string, std::string> filesOf(const std::string& root) {
  std::map<std::string, std::string> files;
  if (root == "-") return files;
  if (fs::is_regular_file(root)) {
    files[""] = root;
    return files;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[entry.path().lexically_relative(root).generic_string()] = entry.path().native();
    }
  }
  return files;
}

template <class F>
store::FileIndex cutFile(const std::string& path, std::string& hash, F&& onChunk) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  Sha256 whole;
  store::FileIndex index;
  Status status = store::forEachChunk(fd, path, [&](std::string_view chunk) -> Status {
    whole.update(chunk.data(), chunk.size());
    const Digest digest = *sha256Of(chunk);
    index.length += chunk.size();
    index.chunks.push_back({digest, static_cast<uint32_t>(chunk.size())});
    onChunk(digest, chunk);
    return OkStatus();
  });
  ::close(fd);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    std::exit(1);
  }
  hash = *whole.finishHex();
  return index;
}

std::string key(const Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_bytes OLD|- NEW\n");
    return 2;
  }
  std::set<std::string> held;  // chunks the old release has
  std::map<std::string, std::string> oldHash;
  for (const auto& [relative, local] : filesOf(argv[1])) {
    std::string hash;
    cutFile(local, hash, [&](const Digest& digest, std::string_view) { held.insert(key(digest)); });
    oldHash[relative] = hash;
  }
  uint64_t moved = 0, total = 0, chunks = 0;
  std::set<std::string> fetched;
  for (const auto& [relative, local] : filesOf(argv[2])) {
    std::string hash;
    uint64_t chunkBytes = 0;
    std::set<std::string> wanted;
    std::map<std::string, std::string> plainOf;
    const store::FileIndex index =
        cutFile(local, hash, [&](const Digest& digest, std::string_view chunk) {
          const std::string k = key(digest);
          if (!held.count(k) && !fetched.count(k) && !plainOf.count(k)) plainOf[k] = chunk;
        });
    total += index.length;
    chunks += index.chunks.size();
    auto old = oldHash.find(relative);
    if (old != oldHash.end() && old->second == hash) continue;
    for (const auto& [k, plain] : plainOf) {
      chunkBytes += store::compressChunk(plain)->size();
      fetched.insert(k);
    }
    moved += chunkBytes + store::encodeIndex(index).size();
  }
  std::printf("%llu %llu %.2f %llu %.0f\n", static_cast<unsigned long long>(moved),
              static_cast<unsigned long long>(total), total ? 100.0 * moved / total : 0.0,
              static_cast<unsigned long long>(chunks), chunks ? double(total) / chunks : 0.0);
  return 0;
}
