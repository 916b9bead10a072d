// Publishing into the chunk store: a release's files cut into chunks, each written once
// under its name, and an index per file. Used by `make --store` (and by publishing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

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

// Adds files to a store. Each chunk and index is written under a temporary name and
// given its name in batches, after one flush of the whole file system: a flush per store
// file cost more than cutting and compressing did. A name is only ever given to bytes
// already on disk, and an index only once every chunk it lists has its name on disk, so
// a store cut short at any point, even by a power cut, holds no name whose bytes are
// wrong or whose chunks are missing; what is already there is never rewritten. What a
// failed or abandoned writer left under temporary names goes with it.
class StoreWriter {
 public:
  // `countOnly`: writes nothing, and counts as written what it would write (what the
  // store lacks), for a dry run.
  explicit StoreWriter(std::string storeDir, bool countOnly = false);
  StoreWriter(StoreWriter&&) = delete;
  ~StoreWriter();

  // Reads the file at `localPath` once: cuts it into chunks, writes the chunks the store
  // lacks and then the file's index, and returns the file's SHA-256 (lowercase hex).
  [[nodiscard]] Result<std::string> add(const std::string& localPath);

  // Puts in place whatever is still pending and flushes it: once it has returned, every
  // file added is in the store, on disk.
  [[nodiscard]] Status finish();

  const StoreWriteCounts& counts() const { return counts_; }

 private:
  struct Pending;
  Status writePending(const std::string& path, std::string_view bytes, bool isIndex);
  Status flush();
  Status syncStore();

  std::string storeDir_;
  bool countOnly_;
  UniqueFd storeFd_;
  std::vector<Pending> chunks_, indexes_;
  std::unordered_set<std::string> pendingNames_;
  StoreWriteCounts counts_;
};

}  // namespace tovin::tools
