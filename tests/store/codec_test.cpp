/*
 * Tests compressChunk and decompressChunk, which turn a chunk into one zstd frame and back. Each
 * frame is checked against a ChunkRef holding the plain bytes' SHA-256 and size. Decoding must
 * reproduce exactly the named bytes and refuse any frame that does not, with a message under one
 * fixed prefix. On refusal the output must be left empty. The frames must also agree with the zstd
 * command in both directions.
 */
#include "store/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "store/store_test_data.h"
#include "support/test_support.h"

namespace tovin::store {
namespace {

// Names plain by its SHA-256 and its size, cast to the uint32_t a ChunkRef holds.
ChunkRef refOf(std::string_view plain) {
  return {*sha256Of(plain), static_cast<uint32_t>(plain.size())};
}

// A failed compression is recorded as a test failure and yields an empty frame, which
// decompressChunk then refuses.
std::string compressed(std::string_view plain) {
  auto frame = compressChunk(plain);
  EXPECT_TRUE(frame.ok());
  return frame.ok() ? *frame : std::string();
}

TEST(StoreCodec, RoundTrips) {
  struct Case {
    const char* name;
    std::string plain;
  };
  const Case kCases[] = {
      {"one byte", "x"},
      {"random", test::randomBytes(70000, 1)},
      {"compressible", test::compressibleBytes(200000, 2)},
      {"largest chunk of zeros", std::string(kMaxChunkSize, '\0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string frame = compressed(c.plain);
    EXPECT_LE(frame.size(), maxFrameSize(c.plain.size()));
    // out starts non-empty, so the equality below shows decompressChunk replaces the contents
    // rather than appending to them.
    std::string out = "stale";
    const Status status = decompressChunk(frame, refOf(c.plain), out);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(out, c.plain);
  }
}

// The frame with one byte of its compressed blocks flipped.
std::string patchedMiddle(std::string frame) {
  frame[frame.size() / 2] ^= 0x5a;
  return frame;
}

TEST(StoreCodec, RefusesWhatDoesNotMatchItsName) {
  const std::string plain = test::compressibleBytes(50000, 3);
  const ChunkRef ref = refOf(plain);
  const std::string frame = compressed(plain);
  using namespace std::string_literals;
  const std::string skippable = "\x50\x2a\x4d\x18\x04\x00\x00\x00"s + "abcd";
  struct Case {
    const char* name;
    std::string frame;
    ChunkRef ref;
    std::string error;
  };
  // Every case keeps ref.digest, so all messages share the prefix checked below. The 1 MiB frame
  // named as 1000 bytes is reported as holding "more than 1000", not its true size.
  // plain.substr(1) is 49999 bytes, one short of the 50000 named. kMaxChunkSize + 1 prints as
  // 1048577.
  const Case kCases[] = {
      {"other bytes of the same size", compressed(test::compressibleBytes(50000, 4)), ref,
       "its bytes have SHA-256 "},
      {"a bomb: far more bytes than named",
       compressed(std::string(kMaxChunkSize, 'a')),
       {ref.digest, 1000},
       "it holds more than 1000 bytes"},
      {"fewer bytes than named", compressed(plain.substr(1)), ref,
       "it holds 49999 bytes, not 50000"},
      {"one byte more than named", frame, {ref.digest, 49999}, "it holds more than 49999 bytes"},
      {"two frames", frame + compressed("x"), ref, "it is not one zstd frame"},
      {"trailing bytes", frame + "x", ref, "it is not one zstd frame"},
      {"cut frame", frame.substr(0, frame.size() - 1), ref, "it is not one zstd frame"},
      {"a skippable frame", skippable, ref, "holds 0 bytes"},
      {"not zstd", "hello, world", ref, "it is not one zstd frame"},
      {"empty", "", ref, "it is not one zstd frame"},
      {"corrupt block", patchedMiddle(frame), ref, "does not match its name"},
      {"size 0", frame, {ref.digest, 0}, "its size 0 is out of bounds"},
      {"size above the maximum",
       frame,
       {ref.digest, kMaxChunkSize + 1},
       "its size 1048577 is out of bounds"},
      {"frame larger than any of its size",
       std::string(maxFrameSize(10) + 1, 'x'),
       {ref.digest, 10},
       "is larger than any frame of 10 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    const Status status = decompressChunk(c.frame, c.ref, out);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message().rfind(
                  "the chunk " + ref.digest.hex() + " does not match its name: ", 0),
              0u)
        << status.error().message();
    EXPECT_NE(status.error().message().find(c.error), std::string::npos)
        << status.error().message();
    // Even after a partial decode, a refusal must leave nothing in out.
    EXPECT_TRUE(out.empty());
  }
}

// The reference implementation reads our frames, and we read its.
TEST(StoreCodec, AgreesWithTheZstdCommand) {
  // zstd -d must decode our frame back to plain. A frame the command writes at level 3 must pass
  // decompressChunk under the same ChunkRef.
  tovin::test::TempDir dir;
  const std::string plain = test::compressibleBytes(300000, 5);
  tovin::test::writeFile(dir / "ours.zst", compressed(plain));
  tovin::test::writeFile(dir / "plain", plain);
  auto run =
      tovin::test::runToEnd({ZSTD_COMMAND, "-q", "-d", dir / "ours.zst", "-o", dir / "ours"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tovin::test::readFile(dir / "ours"), plain);

  run = tovin::test::runToEnd({ZSTD_COMMAND, "-q", "-3", dir / "plain", "-o", dir / "theirs.zst"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string out;
  const Status status =
      decompressChunk(*tovin::test::readFile(dir / "theirs.zst"), refOf(plain), out);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(out, plain);
}

}  // namespace
}  // namespace tovin::store
