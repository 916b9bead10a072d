// Publishing into the chunk store: a release's files cut into chunks, each written once
// under its name, and an index per file. Used by `make --store` (and by publishing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/unique_fd.h"

namespace tovin::tools {

// What adding files to a store did.
struct StoreWriteCounts {
  size_t chunksWritten = 0, chunksPresent = 0;
  size_t indexesWritten = 0, indexesPresent = 0;
  size_t filesWithoutIndex = 0;  // too many chunks for an index: fetched whole
  uint64_t bytesWritten = 0;     // of chunks and indexes
};

// Where the store's relative name `name` ("store/v1/...") is kept below the store
// folder `storeDir` (the folder served as <update address>store/).
std::string storeFilePath(const std::string& storeDir, const std::string& name);

// Holds the store folder `storeDir` for writing (shared: several writers may add at
// once) or for removing (exclusive, and refused at once when a writer holds it), as an
// advisory lock on the folder itself, released when the descriptor is closed.
[[nodiscard]] Result<UniqueFd> lockStore(const std::string& storeDir, bool exclusive);

// Reads the file at `localPath` once: cuts it into chunks, writes the chunks the store
// lacks and then the file's index, and returns the file's SHA-256 (lowercase hex). Each
// store file is written under a temporary name, flushed and then linked into place, so
// an interrupted run never leaves part of a file under a final name, and what is already
// there is never rewritten.
[[nodiscard]] Result<std::string> addFileToStore(const std::string& storeDir,
                                                 const std::string& localPath,
                                                 StoreWriteCounts& counts);

}  // namespace tovin::tools
