#include "store/cutter.h"

#include <array>
#include <cstring>
#include <memory>

#include "base/status_macros.h"
#include "fs/file_io.h"

namespace tovin::store {

namespace {

// 256 pseudo-random 64-bit values, splitmix64 from a fixed seed: the same in every build,
// forever, for format version 1.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> gear{};
  uint64_t state = 0x746f76696e000001ULL;
  for (uint64_t& value : gear) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();

constexpr int log2Of(size_t value) {
  int bits = 0;
  while ((size_t{1} << bits) < value) ++bits;
  return bits;
}
static_assert((size_t{1} << log2Of(kAvgChunk)) == kAvgChunk, "kAvgChunk is a power of two");

// The hash shifts left, so its top bits depend on the last 64 bytes: a cut is where the
// top bits are all zero. Two more bits before kAvgChunk, two fewer after it.
constexpr uint64_t topBits(int count) {
  return ~uint64_t{0} << (64 - count);
}
constexpr uint64_t kMaskSmall = topBits(log2Of(kAvgChunk) + 2);
constexpr uint64_t kMaskLarge = topBits(log2Of(kAvgChunk) - 2);

}  // namespace

size_t Cutter::next(std::string_view data, bool atEnd) const {
  const size_t limit = data.size() < kMaxChunk ? data.size() : kMaxChunk;
  if (limit <= kMinChunk) return atEnd || limit == kMaxChunk ? limit : 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // Bytes before kMinChunk are never a cut; the hash starts fresh where they end, so a
  // cut depends only on the bytes since then.
  uint64_t hash = 0;
  size_t i = kMinChunk;
  const size_t normal = limit < kAvgChunk ? limit : kAvgChunk;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[bytes[i]];
    if ((hash & kMaskSmall) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    hash = (hash << 1) + kGear[bytes[i]];
    if ((hash & kMaskLarge) == 0) return i + 1;
  }
  if (limit == kMaxChunk || atEnd) return limit;
  return 0;
}

Status forEachChunk(int fd, const std::string& path,
                    const std::function<Status(std::string_view chunk)>& chunk) {
  const size_t capacity = 2 * kMaxChunk;
  const auto buffer = std::make_unique<char[]>(capacity);
  size_t start = 0;  // of the bytes not yet cut
  size_t end = 0;    // of the bytes read
  bool atEnd = false;
  const Cutter cutter;
  for (;;) {
    // Reads until a whole kMaxChunk is buffered or the file ends, so that a cut is only
    // ever asked for with enough bytes to decide.
    while (!atEnd && end - start < kMaxChunk) {
      if (end == capacity) {
        std::memmove(buffer.get(), buffer.get() + start, end - start);
        end -= start;
        start = 0;
      }
      ASSIGN_OR_RETURN(const size_t n, readSome(fd, buffer.get() + end, capacity - end, path));
      if (n == 0) atEnd = true;
      end += n;
    }
    if (start == end) return OkStatus();
    const size_t length = cutter.next({buffer.get() + start, end - start}, atEnd);
    RETURN_IF_ERROR(chunk({buffer.get() + start, length}));
    start += length;
  }
}

}  // namespace tovin::store
