// Chunk store indexes on any bytes: whatever decodes must encode back to the very same
// bytes (an index has one reading) and describe a file its chunks can hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "store/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto index = tovin::store::decodeIndex(bytes);
  if (!index.ok()) return 0;
  if (tovin::store::encodeIndex(*index) != bytes) {
    std::fprintf(stderr, "an index does not encode back as it was read\n");
    std::abort();
  }
  uint64_t sum = 0;
  for (const auto& chunk : index->chunks) {
    if (chunk.size == 0 || chunk.size > tovin::store::kMaxChunkSize) std::abort();
    sum += chunk.size;
  }
  if (sum != index->length) std::abort();
  return 0;
}
