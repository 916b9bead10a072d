// A chunk as stored: its plain bytes as one zstd frame. Decoding is bounded by the size
// the index gives, so a hostile frame can cost no more memory or time than an honest one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/index.h"

namespace tovin::store {

// The zstd level chunks are stored at: publishing pays for it once, and decoding speed
// hardly depends on it.
inline constexpr int kCompressionLevel = 9;

// One zstd frame holding `plain` (at most kMaxChunkSize bytes), with its size written in
// the frame header. Fails only when zstd cannot allocate.
[[nodiscard]] Result<std::string> compressChunk(std::string_view plain);

// The largest frame compressChunk makes of `plainSize` bytes: a client reading a chunk
// stops there.
size_t maxFrameSize(uint32_t plainSize);

// Decodes `frame` into `out` (replacing what it held) and checks it against `ref`: one
// frame, nothing after it, exactly ref.size bytes whose SHA-256 is ref.digest. Never
// writes more than ref.size bytes, whatever the frame claims.
[[nodiscard]] Status decompressChunk(std::string_view frame, const ChunkRef& ref, std::string& out);

}  // namespace tovin::store
