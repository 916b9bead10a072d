// Which manifest entries are outdated locally, and in which category they are offered.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/file_entry.h"

namespace tovin {

// The category names in the order the selection window shows them.
inline constexpr std::array<std::string_view, 5> orderedCategories = {
    "Exe File", "DBC Files", "Resource Files", "Workspace Files", "Other Files"};

// SHA-256 of the file's whole content as 64 lowercase hex digits, or the error of
// opening or reading it, unchanged. A folder fails on reading; a pipe, socket or device
// fails at once, never read.
[[nodiscard]] Result<std::string> calculateFileHash(const std::string& filePath);

// The most threads a check hashes on, however many cores there are: past this a disk
// rarely delivers more, and each holds a read buffer.
inline constexpr size_t kMaxHashThreads = 8;

// How a check shares out its files: the cores this process may use, at most
// kMaxHashThreads. On a rotational disk, whose head would seek back and forth between
// files read at once, a file not wholly in the page cache is read by one thread at a
// time, from start to end; files already in memory are hashed beside it.
struct HashPool {
  size_t threads = 1;
  bool diskReadsTakeTurns = false;
};
HashPool hashPoolFor(const std::string& dir);

// calculateFileHash of every path, in the same order, on a pool whose threads end
// before it returns.
std::vector<Result<std::string>> calculateFileHashes(const std::vector<std::string>& paths,
                                                     const HashPool& pool);

// Never fails and never writes to disk. The files are hashed on hashPoolFor(installDir);
// the result is the same on any pool.
UpdateSet categorizeFilesForUpdate(const Manifest& manifest, const std::string& installDir);
UpdateSet categorizeFilesForUpdate(const Manifest& manifest, const std::string& installDir,
                                   const HashPool& pool);

// The local paths of the manifest's entries that `outdated` (the check's result) leaves
// out: files whose content is their entry's Hash, which an update may take chunks from.
// Workspace files, never hashed, are not among them.
std::vector<std::string> currentFiles(const Manifest& manifest, const UpdateSet& outdated,
                                      const std::string& installDir);

}  // namespace tovin
