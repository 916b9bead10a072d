// A release's chunk store for the tests, written with the store library as a publisher's
// tool does: each file's chunks and its index below the release's "store/v1/".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovin::test {

// The chunks of `content` in order, as the cutter cuts it, and their names (64 hex digits).
std::vector<std::string> chunksOf(const std::string& content);
std::vector<std::string> chunkNames(const std::string& content);

// Writes the store entries of the release file `path` (relative to `releaseDir`) and
// returns its chunk names in order.
std::vector<std::string> storeFile(const std::string& releaseDir, const std::string& path);

// SHA-256 of `bytes`, 64 lowercase hex digits: a manifest's Hash, a chunk's name.
std::string digestHex(const std::string& bytes);

// Store entries made by hand, as a hostile publisher may make them: `bytes` as one chunk
// under its name (returned), and an index for the file of digest `fileHash` that says
// what it likes, each chunk by its name and the size the index claims for it.
std::string storeChunk(const std::string& releaseDir, const std::string& bytes);
void storeIndex(const std::string& releaseDir, const std::string& fileHash, uint64_t length,
                const std::vector<std::pair<std::string, uint32_t>>& chunks);

// Request targets of the store, for comparing with a server's log.
std::string indexTarget(const std::string& content);
std::string chunkTarget(const std::string& name);

}  // namespace tovin::test
