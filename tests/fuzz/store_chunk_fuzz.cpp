// Stored chunks on any bytes, as a launcher decodes them: the first 3 bytes give the size
// the index names (so that bombs and short frames are both tried), the rest is the frame.
// Whatever is accepted must be exactly that many bytes with the named digest; the digest
// named is that of the bytes the frame holds, when zstd can read it, so that accepting
// paths are reached too.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  tovin::store::ChunkRef ref;
  ref.size = (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16) %
             (tovin::store::kMaxChunkSize + 2);
  const std::string_view frame(reinterpret_cast<const char*>(data + 3), size - 3);
  // What the frame holds, read by zstd alone into a buffer of the named size.
  std::string plain(ref.size, '\0');
  const size_t held = ZSTD_decompress(plain.data(), plain.size(), frame.data(), frame.size());
  if (!ZSTD_isError(held)) {
    plain.resize(held);
    ref.digest = *tovin::sha256Of(plain);
  }
  std::string out;
  const tovin::Status status = tovin::store::decompressChunk(frame, ref, out);
  if (status.ok() && (out.size() != ref.size || *tovin::sha256Of(out) != ref.digest)) {
    std::fprintf(stderr, "a chunk was accepted that does not match its name\n");
    std::abort();
  }
  if (!status.ok() && !out.empty()) {
    std::fprintf(stderr, "a refused chunk left bytes behind\n");
    std::abort();
  }
  return 0;
}
