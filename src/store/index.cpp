/*
 * Writes a FileIndex as a 20-byte little-endian header followed by one 36-byte entry per chunk,
 * and reads it back. decodeIndex checks size, magic, version, entry count and each chunk's size
 * before trusting the header's length, so any index it returns has chunk sizes that add up to that
 * length.
 */
#include "store/index.h"

#include <cstring>

namespace tovin::store {

namespace {

constexpr std::string_view kMagic = "TVIX";
constexpr uint32_t kVersion = 1;
// With 3 chunks an encoded index is 20 + 3 × 36 = 128 bytes.
constexpr size_t kHeaderSize = 4 + 4 + 8 + 4;  // magic, version, length, chunk count
constexpr size_t kEntrySize = 4 + 32;          // plain size, digest

void putLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Least significant byte first: the loop starts at the last byte, so bytes 01 02 read as 0x0201.
// The caller keeps at + bytes within `in`.
uint64_t getLe(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(in[at + i]);
  return value;
}

Error undecodable(const std::string& why) {
  return Error("the index cannot be decoded: " + why);
}

}  // namespace

std::string encodeIndex(const FileIndex& index) {
  std::string out;
  out.reserve(kHeaderSize + kEntrySize * index.chunks.size());
  out += kMagic;
  putLe(out, kVersion, 4);
  putLe(out, index.length, 8);
  putLe(out, index.chunks.size(), 4);
  for (const ChunkRef& chunk : index.chunks) {
    putLe(out, chunk.size, 4);
    out.append(reinterpret_cast<const char*>(chunk.digest.bytes.data()), chunk.digest.bytes.size());
  }
  return out;
}

Result<FileIndex> decodeIndex(std::string_view bytes) {
  if (bytes.size() > kMaxIndexBytes) {
    return undecodable("it is larger than " + std::to_string(kMaxIndexBytes) + " bytes");
  }
  // This also guarantees that the 20 header bytes read below exist.
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
    return undecodable("it does not start as a chunk store index");
  }
  const uint64_t version = getLe(bytes, 4, 4);
  if (version != kVersion) {
    return undecodable("its format version is " + std::to_string(version) + ", not " +
                       std::to_string(kVersion));
  }
  FileIndex index;
  index.length = getLe(bytes, 8, 8);
  const uint64_t count = getLe(bytes, 16, 4);
  // For 128 bytes, the 108 bytes after the header are exactly 3 entries, so the count must be 3.
  if ((bytes.size() - kHeaderSize) % kEntrySize != 0 ||
      (bytes.size() - kHeaderSize) / kEntrySize != count) {
    return undecodable("it lists " + std::to_string(count) + " chunks in " +
                       std::to_string(bytes.size()) + " bytes");
  }
  // Every chunk holds at least one byte; checked before anything is allocated.
  if (count > index.length) {
    return undecodable("it lists more chunks than its " + std::to_string(index.length) +
                       " bytes can hold");
  }
  index.chunks.reserve(count);
  uint64_t sum = 0;
  // The count check above makes this loop run exactly `count` times.
  for (size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
    ChunkRef chunk;
    chunk.size = static_cast<uint32_t>(getLe(bytes, at, 4));
    if (chunk.size == 0 || chunk.size > kMaxChunkSize) {
      return undecodable("chunk " + std::to_string(index.chunks.size() + 1) + " has size " +
                         std::to_string(chunk.size));
    }
    std::memcpy(chunk.digest.bytes.data(), bytes.data() + at + 4, chunk.digest.bytes.size());
    sum += chunk.size;  // at most 2^32 entries of at most 2^20: cannot wrap
    index.chunks.push_back(chunk);
  }
  // Rejects a header length that disagrees with the entries, such as entries of 10 and 20 bytes
  // under a length of 40.
  if (sum != index.length) {
    return undecodable("its chunks hold " + std::to_string(sum) + " bytes, not " +
                       std::to_string(index.length));
  }
  return index;
}

}  // namespace tovin::store
