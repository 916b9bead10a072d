// The plain records that travel from the manifest to the download.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tovin {

// One file of the manifest: its '/'-separated remote path and the expected SHA-256 of
// its content as 64 lowercase hexadecimal digits (as the server wrote it).
struct FileEntry {
  std::string Path;
  std::string Hash;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Entries in the order of the manifest's array.
using Manifest = std::vector<FileEntry>;

// Outdated entries by category name; a key is present only with at least one entry,
// each list in manifest order. Empty when the installation is current.
using UpdateSet = std::map<std::string, std::vector<FileEntry>>;

}  // namespace tovin
