/*
 * Builds a release's chunk store for tests by cutting content with store::Cutter, naming each
 * chunk by the SHA-256 of its bytes, compressing it with the store codec and writing it at
 * store::chunkPath, then writing an index under store::indexPath named by the digest of the whole
 * content. The hand-made chunk and index helpers use the same paths without that consistency, and
 * the target helpers turn those paths into request targets.
 */
#include "support/store_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "base/sha256.h"
#include "store/codec.h"
#include "store/cutter.h"
#include "store/index.h"
#include "store/names.h"
#include "support/test_support.h"

namespace tovin::test {
namespace {

// Turns a failed digest into an exception, so a helper never returns a made-up name.
Digest digestOf(std::string_view bytes) {
  Result<Digest> d = sha256Of(bytes);
  if (!d.ok()) throw std::runtime_error(d.error().message());
  return *d;
}

// The request target of a path below the server's root. Appended, not joined to a
// literal: GCC 12 at -O3 takes "/" + path for an overlapping copy (-Wrestrict), a false
// positive that stops -Werror builds.
std::string rooted(std::string_view path) {
  std::string target(1, '/');
  target += path;
  return target;
}

}  // namespace

std::vector<std::string> chunksOf(const std::string& content) {
  std::vector<std::string> chunks;
  store::Cutter cutter;
  // Each call gives the length of the next chunk at the front of what is left; empty content gives
  // no chunks.
  for (std::string_view rest = content; !rest.empty();) {
    const size_t n = cutter.next(rest, true);
    chunks.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return chunks;
}

std::vector<std::string> chunkNames(const std::string& content) {
  std::vector<std::string> names;
  for (const std::string& chunk : chunksOf(content)) names.push_back(digestOf(chunk).hex());
  return names;
}

// Chunks and index entries follow the cutter's order; a chunk that occurs twice is written twice
// to the same path.
std::vector<std::string> storeFile(const std::string& releaseDir, const std::string& path) {
  const std::string content = readFile(releaseDir + "/" + path).value();
  store::FileIndex index{content.size(), {}};
  std::vector<std::string> names;
  for (const std::string& chunk : chunksOf(content)) {
    const Digest d = digestOf(chunk);
    index.chunks.push_back({d, static_cast<uint32_t>(chunk.size())});
    names.push_back(d.hex());
    writeFile(releaseDir + "/" + store::chunkPath(d), store::compressChunk(chunk).value());
  }
  writeFile(releaseDir + "/" + store::indexPath(digestOf(content).hex()),
            store::encodeIndex(index));
  return names;
}

std::string digestHex(const std::string& bytes) {
  return digestOf(bytes).hex();
}

std::string storeChunk(const std::string& releaseDir, const std::string& bytes) {
  const Digest d = digestOf(bytes);
  writeFile(releaseDir + "/" + store::chunkPath(d), store::compressChunk(bytes).value());
  return d.hex();
}

void storeIndex(const std::string& releaseDir, const std::string& fileHash, uint64_t length,
                const std::vector<std::pair<std::string, uint32_t>>& chunks) {
  store::FileIndex index{length, {}};
  // Each name must be valid hex; sizes go into the index as given, unchecked against any stored
  // chunk.
  for (const auto& [name, size] : chunks) index.chunks.push_back({*Digest::fromHex(name), size});
  writeFile(releaseDir + "/" + store::indexPath(fileHash), store::encodeIndex(index));
}

std::string indexTarget(const std::string& content) {
  return rooted(store::indexPath(digestOf(content).hex()));
}

std::string chunkTarget(const std::string& name) {
  return rooted(store::chunkPath(*Digest::fromHex(name)));
}

}  // namespace tovin::test
