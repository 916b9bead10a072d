// What a store-mode update does for each file, worked out from what it was told and
// nothing else: which chunks to copy from which local file at which offsets, which to
// fetch (each name once, however many places want it), and which files come whole. No
// disk, no network: the engine reads the indexes and cuts the local files, then asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "store/index.h"

namespace tovin {

// For each entry of `targets` (local paths), the entry that brings the file: the last one
// listing that path. The others are done when it is, as fetching the entries in turn
// would leave the file.
std::vector<size_t> bringersOf(const std::vector<std::string>& targets);

// Where a chunk of the update goes: a file (by its entry) and an offset in it.
struct ChunkPlace {
  uint32_t file = 0;
  uint64_t offset = 0;
  friend bool operator==(const ChunkPlace&, const ChunkPlace&) = default;
};

// A chunk a local file holds, found by cutting it. `source` numbers the seeds first;
// source = seeds + f is the file of entry f of this update (what was written into it).
struct LocalChunk {
  Digest digest;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t source = 0;
};

// Bytes to copy from a local file into a file of the update; they are hashed again as
// they are read, and fetched after all if the source no longer holds them.
struct ChunkCopy {
  store::ChunkRef chunk;
  uint32_t source = 0;
  uint64_t from = 0;
  ChunkPlace to;
  friend bool operator==(const ChunkCopy&, const ChunkCopy&) = default;
};

// A chunk to fetch, once, and every place that waits for it.
struct ChunkFetch {
  store::ChunkRef chunk;
  std::vector<ChunkPlace> places;
};

// One file's share of the plan.
struct FilePlan {
  enum class Way { Chunks, Whole, Later };
  // Whole: the file has no index and comes as downloadFile fetches it. Later: its chunks
  // would take the update past its bound beside what is already on its way; ask again
  // once nothing is.
  Way way = Way::Chunks;
  uint64_t length = 0;
  std::vector<ChunkCopy> copies;
  std::vector<size_t> newFetches;  // fetches this file added; others may already be on their way
  size_t toWrite = 0;              // chunks still to be written into the file
  uint64_t needBytes = 0;          // bytes of the file not yet in its partial download
};

class StorePlanner {
 public:
  // `local`: the chunks of the seeds, in any order; `maxWaiting`: how many places may wait
  // for fetches at once (a single file may bring more, but only alone).
  StorePlanner(std::vector<LocalChunk> local, uint32_t seeds, size_t maxWaiting);

  // Plans entry `file` from its index (none: it comes whole). `have[i]` says its partial
  // download already holds chunk i, verified (empty: holds nothing). Refuses, as an index
  // that does not decode, a chunk name given a size other than the one it already has
  // (in this index, another, or a local file's verified bytes): a name stands for one
  // content.
  [[nodiscard]] Result<FilePlan> plan(uint32_t file, const store::FileIndex* index,
                                      const std::vector<bool>& have = {});

  const ChunkFetch& fetch(size_t id) const { return fetches_.at(id); }
  // The fetch's bytes have come and verified: its places, to be written. It is forgotten.
  std::vector<ChunkPlace> fetched(size_t id);
  // Verified bytes of `chunk` are now at `place`: a file planned later copies them from
  // there instead of fetching them again (up to the bound of places, then no longer noted).
  void placed(const store::ChunkRef& chunk, ChunkPlace place);
  // A copy found its source changed: the chunk is fetched after all. Returns the fetch's
  // id when it is new (to be started), nothing when it joined one on its way.
  std::optional<size_t> refetch(const ChunkCopy& copy);

  size_t waitingPlaces() const { return waiting_; }

 private:
  struct DigestHash {
    size_t operator()(const Digest& d) const noexcept;
  };
  const LocalChunk* localOf(const Digest& d) const;
  size_t fetchFor(const store::ChunkRef& chunk, ChunkPlace place, bool* added);

  std::vector<LocalChunk> local_;  // sorted by digest
  uint32_t seeds_;
  size_t maxWaiting_;
  std::unordered_map<Digest, LocalChunk, DigestHash> written_;  // by this update
  std::unordered_map<Digest, size_t, DigestHash> fetchOf_;      // the fetch on its way
  std::unordered_map<size_t, ChunkFetch> fetches_;
  size_t nextFetch_ = 0;
  size_t waiting_ = 0;  // places waiting for fetches
};

}  // namespace tovin
