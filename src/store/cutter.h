// Content-defined chunking: cut points are chosen by the bytes around them, not by their
// offset, so an insertion or deletion moves only the cut points next to it and the rest
// of the file falls into the same chunks as before. Publisher and launcher must cut
// alike (the launcher finds reusable chunks in its own files by cutting them), so the
// parameters and the gear table are part of the store's format version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/index.h"

namespace tovin::store {

// Chosen by measurement (docs/chunk-store.md, bench/store_bytes).
inline constexpr size_t kMinChunk = 16 * 1024;
inline constexpr size_t kAvgChunk = 64 * 1024;
inline constexpr size_t kMaxChunk = 256 * 1024;
static_assert(kMinChunk < kAvgChunk && kAvgChunk < kMaxChunk && kMaxChunk <= kMaxChunkSize);

// A gear hash (FastCDC) with normalised chunking: below kAvgChunk a cut needs more
// matching bits than above it, which narrows the spread of chunk sizes around kAvgChunk.
// Holds no state: each call starts a new chunk at the start of `data`.
class Cutter {
 public:
  // The length of the chunk that starts `data`, or 0 when that cannot be known without
  // more bytes (`data` is shorter than kMaxChunk and holds no cut point, and is not the
  // file's end). With `atEnd`, what is left is a chunk however short; 0 only when empty.
  size_t next(std::string_view data, bool atEnd) const;
};

// Reads the open file `fd` from its current offset to its end and calls `chunk` with
// each chunk in order (the view is valid only during the call); stops at the first
// error, the callback's or a read's (worded with `path`). Holds at most 2 × kMaxChunk.
[[nodiscard]] Status forEachChunk(int fd, const std::string& path,
                                  const std::function<Status(std::string_view chunk)>& chunk);

}  // namespace tovin::store
