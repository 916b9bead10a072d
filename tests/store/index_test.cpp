/*
 * Tests the store's path names and its binary file index. A FileIndex is a file length plus its
 * ordered chunk list. encodeIndex writes a 20-byte header and 36 bytes per chunk. decodeIndex must
 * return the same FileIndex, or refuse malformed bytes with a message naming the flaw.
 */
#include "store/index.h"

#include <gtest/gtest.h>

#include <string>

#include "store/names.h"

namespace tovin::store {
namespace {

// A digest with every byte set to fill, so each fill value gives a distinct digest.
Digest digestOf(uint8_t fill) {
  Digest digest;
  digest.bytes.fill(fill);
  return digest;
}

TEST(StoreNames, PathsFromDigests) {
  const std::string hex = "00ff" + std::string(60, 'a');
  // indexPath accepts hex in either case and names the file in lowercase. chunkPath files a chunk
  // under a folder named by its first two hex digits.
  EXPECT_EQ(indexPath("00FF" + std::string(60, 'A')), "store/v1/index/" + hex);
  EXPECT_EQ(chunkPath(*Digest::fromHex(hex)), "store/v1/chunks/00/" + hex);
}

TEST(StoreNames, DigestFromHex) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case kCases[] = {
      {"lowercase", std::string(64, 'a'), true},      {"uppercase", std::string(64, 'F'), true},
      {"short", std::string(63, 'a'), false},         {"long", std::string(65, 'a'), false},
      {"not hex", std::string(63, 'a') + "g", false}, {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto digest = Digest::fromHex(c.text);
    ASSERT_EQ(digest.has_value(), c.ok);
    if (c.ok) {
      // Setting bit 0x20 lowercases an ASCII letter, so a digest parsed from 64 'F' prints as 64
      // 'f'.
      EXPECT_EQ(digest->hex(), std::string(c.text.size(), char(c.text[0] | 0x20)));
    }
  }
}

TEST(StoreIndex, RoundTrips) {
  // A length of 0 with no chunks is valid, and a chunk listed twice is kept twice.
  const FileIndex kCases[] = {
      {0, {}},
      {1, {{digestOf(1), 1}}},
      {kMaxChunkSize + 7ULL, {{digestOf(2), kMaxChunkSize}, {digestOf(3), 7}}},
      {3, {{digestOf(4), 1}, {digestOf(4), 1}, {digestOf(5), 1}}},
  };
  for (const auto& index : kCases) {
    SCOPED_TRACE(index.length);
    const std::string bytes = encodeIndex(index);
    EXPECT_EQ(bytes.size(), 20 + 36 * index.chunks.size());
    const auto decoded = decodeIndex(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, index);
  }
}

// Bytes of a well-formed index, edited.
std::string patched(std::string bytes, size_t at, std::string_view with) {
  return bytes.replace(at, with.size(), with);
}

TEST(StoreIndex, RefusesMalformed) {
  // The edits below place the fields. The version is at offset 4, an 8-byte little-endian length
  // starts at 8, and the chunk count is at 16. Each entry is then a 4-byte size followed by 32
  // digest bytes, so the second size sits at 56. good is 20 + 2 × 36 = 92 bytes.
  const std::string good = encodeIndex({10, {{digestOf(1), 4}, {digestOf(2), 6}}});
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  using namespace std::string_literals;
  // The bytes 01 00 10 00 read little-endian are 0x00100001, which is 1048577. Length 1 with two
  // chunks of at least a byte each is its own error. "TVIX" plus kMaxIndexBytes zero bytes is 4
  // bytes over the 16777216 bound.
  const Case kCases[] = {
      {"empty", "", "does not start as a chunk store index"},
      {"cut header", good.substr(0, 19), "does not start as a chunk store index"},
      {"other magic", patched(good, 0, "TVIY"), "does not start as a chunk store index"},
      {"version 2", patched(good, 4, "\x02"), "its format version is 2, not 1"},
      {"version 0", patched(good, 4, "\x00"s), "its format version is 0, not 1"},
      {"trailing byte", good + "x", "it lists 2 chunks in 93 bytes"},
      {"an entry missing", good.substr(0, good.size() - 36), "it lists 2 chunks in 56 bytes"},
      {"an entry cut", good.substr(0, good.size() - 1), "it lists 2 chunks in 91 bytes"},
      {"count too low", patched(good, 16, "\x01"), "it lists 1 chunks in 92 bytes"},
      {"size 0", patched(good, 20, "\0\0\0\0"s), "chunk 1 has size 0"},
      {"size above the maximum", patched(good, 56, "\x01\x00\x10\x00"s),
       "chunk 2 has size 1048577"},
      {"sizes short of the length", patched(good, 8, "\x0b"), "hold 10 bytes, not 11"},
      {"sizes beyond the length", patched(good, 8, "\x09"), "hold 10 bytes, not 9"},
      {"more chunks than bytes", patched(good, 8, "\x01"), "more chunks than its 1 bytes can hold"},
      {"huge length", patched(good, 8, "\xff\xff\xff\xff\xff\xff\xff\xff"),
       "not 18446744073709551615"},
      {"larger than the bound", "TVIX" + std::string(kMaxIndexBytes, '\0'),
       "it is larger than 16777216 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeIndex(c.bytes);
    ASSERT_FALSE(decoded.ok());
    // Every refusal must start with this prefix, whatever the flaw.
    EXPECT_EQ(decoded.error().message().rfind("the index cannot be decoded: ", 0), 0u)
        << decoded.error().message();
    EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
        << decoded.error().message();
  }
}

}  // namespace
}  // namespace tovin::store
