// A file's index in the chunk store: its length and its chunks in order, each named by
// the SHA-256 of its plain bytes. The index itself is stored under the file's SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"

namespace tovin::store {

// The largest chunk the format admits (a cutter may cut smaller ones): a decoder never
// holds more than this of one chunk.
inline constexpr uint32_t kMaxChunkSize = 1024 * 1024;

// The largest index a client reads: at 36 bytes a chunk, about 466,000 chunks, which the
// cutter makes of files up to some 28 GiB. A larger file gets no index and is fetched
// whole.
inline constexpr size_t kMaxIndexBytes = 16 * 1024 * 1024;

struct ChunkRef {
  Digest digest;  // of the plain bytes
  uint32_t size;  // of the plain bytes, 1..kMaxChunkSize

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct FileIndex {
  uint64_t length = 0;
  std::vector<ChunkRef> chunks;

  friend bool operator==(const FileIndex&, const FileIndex&) = default;
};

// The index's bytes: a fixed header, then one fixed-size entry a chunk (see
// docs/chunk-store.md). `index` must be well formed (as decodeIndex would accept).
std::string encodeIndex(const FileIndex& index);

// Reads an index, refusing anything that is not exactly what encodeIndex writes for a
// well-formed index: another magic or version, a chunk of size 0 or above kMaxChunkSize,
// sizes that do not add up to the length, trailing bytes, more than kMaxIndexBytes.
[[nodiscard]] Result<FileIndex> decodeIndex(std::string_view bytes);

}  // namespace tovin::store
