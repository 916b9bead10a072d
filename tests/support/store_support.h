// A release's chunk store for the tests, written with the store library as a publisher's
// tool does: each file's chunks and its index below the release's "store/v1/".
#pragma once

#include <string>
#include <vector>

namespace tovin::test {

// The chunks of `content` in order, as the cutter cuts it, and their names (64 hex digits).
std::vector<std::string> chunksOf(const std::string& content);
std::vector<std::string> chunkNames(const std::string& content);

// Writes the store entries of the release file `path` (relative to `releaseDir`) and
// returns its chunk names in order.
std::vector<std::string> storeFile(const std::string& releaseDir, const std::string& path);

// Request targets of the store, for comparing with a server's log.
std::string indexTarget(const std::string& content);
std::string chunkTarget(const std::string& name);

}  // namespace tovin::test
