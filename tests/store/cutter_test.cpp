/*
 * Tests the content-defined Cutter and forEachChunk, which split bytes into chunks bounded by
 * kMinChunk and kMaxChunk. cutAll drives Cutter::next over a whole buffer in memory. It is the
 * reference for the size bounds, the fixed cut points, the edit test, and forEachChunk reading
 * files and pipes. Seeded test data makes every run cut the same bytes.
 */
#include "store/cutter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_data.h"
#include "support/test_support.h"

namespace tovin::store {
namespace {

// Each call gives the size of the next chunk at the front of data, which is then dropped. A zero
// size would never advance, so it fails the test and ends the loop.
std::vector<size_t> cutAll(std::string_view data) {
  std::vector<size_t> sizes;
  const Cutter cutter;
  while (!data.empty()) {
    const size_t size = cutter.next(data, true);
    EXPECT_GT(size, 0u);
    if (size == 0) break;
    sizes.push_back(size);
    data.remove_prefix(size);
  }
  return sizes;
}

// Distinct chunk contents only, so a chunk repeated in data appears once.
std::set<std::string> chunksOf(const std::string& data) {
  std::set<std::string> chunks;
  size_t at = 0;
  for (size_t size : cutAll(data)) {
    chunks.insert(data.substr(at, size));
    at += size;
  }
  return chunks;
}

TEST(StoreCutter, ChunkSizesStayInBounds) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The zero case has no boundary in its content, so it cuts into three kMaxChunk chunks and a
  // 5-byte tail. Input shorter than kMinChunk comes back as one chunk.
  const Case kCases[] = {
      {"random", test::randomBytes(8 << 20, 1)},
      {"compressible", test::compressibleBytes(4 << 20, 2)},
      {"zeros: every chunk is the largest", std::string(3 * kMaxChunk + 5, '\0')},
      {"shorter than the smallest chunk", test::randomBytes(kMinChunk - 1, 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sizes = cutAll(c.data);
    size_t total = 0;
    // Every chunk is at most kMaxChunk. All but the last must be strictly above kMinChunk, since
    // the last takes whatever remains.
    for (size_t i = 0; i < sizes.size(); ++i) {
      total += sizes[i];
      EXPECT_LE(sizes[i], kMaxChunk);
      if (i + 1 < sizes.size()) {
        EXPECT_GT(sizes[i], kMinChunk);
      }
    }
    // The sizes must cover the input exactly, with no gap or overlap.
    EXPECT_EQ(total, c.data.size());
  }
  // Random bytes give chunks near the average size.
  const auto sizes = cutAll(kCases[0].data);
  // Mean chunk size over the 8 MiB random case, which must fall between 0.75 and 1.5 times
  // kAvgChunk.
  const double mean = double(kCases[0].data.size()) / sizes.size();
  EXPECT_GT(mean, 0.75 * kAvgChunk);
  EXPECT_LT(mean, 1.5 * kAvgChunk);
}

// The cut points are part of the store's format: a launcher finds reusable chunks in its
// own files only if it cuts them exactly as the publisher did.
TEST(StoreCutter, CutPointsAreFixed) {
  // Seed 42 must give the same bytes on every run. The fourteen sizes sum to 1048576, the whole 1
  // MiB, so the last entry is the tail.
  const auto sizes = cutAll(test::randomBytes(1 << 20, 42));
  const std::vector<size_t> expected = {88231, 75652, 77758, 16625, 81657, 94340, 95665,
                                        70843, 83298, 83562, 79334, 69620, 75026, 56965};
  EXPECT_EQ(sizes, expected);
}

// The property the store is for: an edit changes only the chunks around it.
TEST(StoreCutter, BoundariesSurviveEdits) {
  const std::string original = test::randomBytes(8 << 20, 7);
  const std::string block = test::randomBytes(1 << 20, 8);
  struct Case {
    const char* name;
    std::string edited;
    size_t editedBytes;
  };
  // Both helpers edit a copy, leaving original unchanged for the next case.
  auto inserted = [&](size_t at, std::string_view what) {
    return std::string(original).insert(at, what);
  };
  auto overwritten = [&](size_t at, std::string_view what) {
    return std::string(original).replace(at, what.size(), what);
  };
  const Case kCases[] = {
      {"one byte inserted at the start", inserted(0, "x"), 1},
      {"one byte inserted in the middle", inserted(4 << 20, "x"), 1},
      {"1 MiB inserted", inserted(5 << 20, block), 1 << 20},
      {"256 KiB overwritten", overwritten(3 << 20, block.substr(0, 256 << 10)), 256 << 10},
      {"10 bytes deleted", std::string(original).erase(6 << 20, 10), 10},
      {"1 MiB appended", original + block, 1 << 20},
      {"the last byte removed", original.substr(0, original.size() - 1), 1},
  };
  // A chunk of the edited data counts as new only if its exact bytes are not among these.
  const auto before = chunksOf(original);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t newBytes = 0;
    for (const auto& chunk : chunksOf(c.edited)) {
      if (!before.count(chunk)) newBytes += chunk.size();
    }
    // The edit itself and at most a largest chunk on either side of it.
    EXPECT_LE(newBytes, c.editedBytes + 2 * kMaxChunk);
  }
}

// forEachChunk reads in pieces of whatever size the file gives; the chunks are the same.
TEST(StoreCutter, ForEachChunkCutsAsTheCutter) {
  // The zero tail adds chunks cut at kMaxChunk, so boundaries forced by the size limit are
  // compared across reads too.
  const std::string data = test::randomBytes(3 << 20, 9) + std::string(600 << 10, '\0');
  std::vector<size_t> expected = cutAll(data);
  struct Case {
    const char* name;
    size_t piece;  // bytes a write into the pipe; 0: a regular file
  };
  const Case kCases[] = {
      {"regular file", 0}, {"pipe, 1000-byte writes", 1000}, {"pipe, 300 KiB writes", 300 << 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tovin::test::TempDir dir;
    int fd = -1;
    std::thread writer;
    if (c.piece == 0) {
      tovin::test::writeFile(dir / "file", data);
      fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    } else {
      int pipeFds[2];
      ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
      fd = pipeFds[0];
      // The writer thread owns the write end and closes it when done, which lets the reader see
      // end of file. A short or failed write ends its loop early.
      writer = std::thread([&, out = pipeFds[1]] {
        for (size_t at = 0; at < data.size(); at += c.piece) {
          const std::string_view piece = std::string_view(data).substr(at, c.piece);
          if (::write(out, piece.data(), piece.size()) != ssize_t(piece.size())) break;
        }
        ::close(out);
      });
    }
    ASSERT_GE(fd, 0);
    std::vector<size_t> sizes;
    std::string joined;
    const Status status = forEachChunk(fd, "file", [&](std::string_view chunk) -> Status {
      sizes.push_back(chunk.size());
      joined += chunk;
      return OkStatus();
    });
    ::close(fd);
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(sizes, expected);
    // EXPECT_TRUE keeps a mismatch from printing both multi-megabyte strings.
    EXPECT_TRUE(joined == data);
  }
}

// The callback's error must come back unchanged, and no chunk after the failing one may be passed
// on.
TEST(StoreCutter, ForEachChunkStopsAtAnError) {
  tovin::test::TempDir dir;
  tovin::test::writeFile(dir / "file", test::randomBytes(1 << 20, 10));
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  int calls = 0;
  Status status = forEachChunk(fd, "file", [&](std::string_view) -> Status {
    return ++calls == 2 ? Status(Error("stop here")) : OkStatus();
  });
  ::close(fd);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "stop here");
  EXPECT_EQ(calls, 2);

  // A folder cannot be read.
  const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Reading a directory descriptor fails with EISDIR. The message joins "read", the given name and
  // the system's error text.
  status = forEachChunk(dirFd, dir.path(), [](std::string_view) -> Status { return OkStatus(); });
  ::close(dirFd);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace tovin::store
