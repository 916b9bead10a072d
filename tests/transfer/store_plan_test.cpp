// The store engine's plan, from small hand-made indexes: what is copied from which local
// file, what is fetched (once per name), what is refused, what waits.
#include "transfer/store_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovin {
namespace {

// Chunks are named by a letter and sized by hand; the digest is the letter's.
Digest named(char letter) {
  Digest d;
  d.bytes.fill(static_cast<uint8_t>(letter));
  return d;
}
char letterOf(const Digest& d) {
  return static_cast<char>(d.bytes[0]);
}

struct Chunk {
  char name;
  uint32_t size;
};
store::FileIndex indexOf(const std::vector<Chunk>& chunks) {
  store::FileIndex index;
  for (const Chunk& c : chunks) {
    index.chunks.push_back({named(c.name), c.size});
    index.length += c.size;
  }
  return index;
}

// A plan in a line: "c a s0+100>0@0" copies chunk a from source 0 at 100 into file 0 at 0;
// "f b>0@10,1@0" fetches b for file 0 at 10 and file 1 at 0 (the fetches this file added,
// with the places they have by the end of the case).
std::string place(const ChunkPlace& p) {
  return std::to_string(p.file) + "@" + std::to_string(p.offset);
}

struct Step {
  uint32_t file;
  std::vector<Chunk> chunks;
  bool noIndex = false;
  std::vector<bool> have = {};
  std::string expected;  // "whole", "later", "refused", or the copies and fetches
};

struct Case {
  const char* name;
  std::vector<LocalChunk> local;  // the seeds' chunks
  size_t maxWaiting;
  std::vector<Step> steps;
};

LocalChunk at(char name, uint32_t size, uint32_t source, uint64_t offset) {
  return {named(name), offset, size, source};
}

const Case kCases[] = {
    {"reuse from an old copy, fetch the rest",
     {at('a', 10, 0, 100)},
     100,
     {{0, {{'a', 10}, {'b', 5}}, false, {}, "c a s0+100>0@0; f b>0@10; write 2 need 15"}}},
    {"a chunk wanted twice is fetched once, also by a second file",
     {},
     100,
     {{0, {{'b', 5}, {'b', 5}}, false, {}, "f b>0@0,0@5,1@3; write 2 need 10"},
      {1, {{'c', 3}, {'b', 5}}, false, {}, "f c>1@0; write 2 need 8"}}},
    {"a name with two sizes in one index",
     {},
     100,
     {{0, {{'a', 4}, {'a', 5}}, false, {}, "refused"}}},
    {"a name with two sizes across indexes",
     {},
     100,
     {{0, {{'a', 4}}, false, {}, "f a>0@0; write 1 need 4"},
      {1, {{'a', 5}}, false, {}, "refused"}}},
    {"a name whose local bytes have another size",
     {at('a', 4, 0, 0)},
     100,
     {{0, {{'a', 5}}, false, {}, "refused"}}},
    {"an empty file needs nothing", {}, 100, {{0, {}, false, {}, "write 0 need 0"}}},
    {"a file with no index comes whole", {}, 100, {{0, {}, true, {}, "whole"}}},
    {"what the partial download holds is neither copied nor fetched",
     {at('a', 10, 0, 0)},
     100,
     {{0, {{'a', 10}, {'b', 5}, {'c', 1}}, false, {true, true}, "f c>0@15; write 1 need 1"}}},
    {"past the bound a file waits, unless it is alone",
     {},
     2,
     {{0, {{'a', 1}, {'b', 1}, {'c', 1}}, false, {}, "f a>0@0; f b>0@1; f c>0@2; write 3 need 3"},
      {1, {{'d', 1}}, false, {}, "later"}}},
};

TEST(StorePlan, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StorePlanner planner(c.local, 1, c.maxWaiting);
    std::vector<Result<FilePlan>> plans;
    for (const Step& step : c.steps) {
      const store::FileIndex index = indexOf(step.chunks);
      plans.push_back(planner.plan(step.file, step.noIndex ? nullptr : &index, step.have));
    }
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("file " + std::to_string(c.steps[s].file));
      const Result<FilePlan>& p = plans[s];
      std::string got;
      if (!p.ok()) {
        got = "refused";
      } else if (p->way == FilePlan::Way::Whole) {
        got = "whole";
      } else if (p->way == FilePlan::Way::Later) {
        got = "later";
      } else {
        for (const ChunkCopy& copy : p->copies) {
          got += std::string("c ") + letterOf(copy.chunk.digest) + " s" +
                 std::to_string(copy.source) + "+" + std::to_string(copy.from) + ">" +
                 place(copy.to) + "; ";
        }
        for (size_t id : p->newFetches) {
          const ChunkFetch& f = planner.fetch(id);
          got += std::string("f ") + letterOf(f.chunk.digest) + ">";
          for (size_t i = 0; i < f.places.size(); ++i) got += (i ? "," : "") + place(f.places[i]);
          got += "; ";
        }
        got += "write " + std::to_string(p->toWrite) + " need " + std::to_string(p->needBytes);
      }
      EXPECT_EQ(got, c.steps[s].expected);
    }
  }
}

// Once fetched and written, a chunk is copied from the file of this update that holds it
// rather than fetched again; a file that waited is planned once nothing is on its way.
TEST(StorePlan, WrittenChunksFeedLaterFilesAndWaitingEnds) {
  StorePlanner planner({}, 2, 2);
  const store::FileIndex first = indexOf({{'a', 7}, {'b', 3}, {'c', 1}});
  Result<FilePlan> p0 = planner.plan(0, &first);
  ASSERT_TRUE(p0.ok());
  ASSERT_EQ(p0->newFetches.size(), 3u);
  const store::FileIndex second = indexOf({{'a', 7}});
  Result<FilePlan> waits = planner.plan(1, &second);
  ASSERT_TRUE(waits.ok());
  EXPECT_EQ(waits->way, FilePlan::Way::Later);

  for (size_t id : p0->newFetches) {
    const store::ChunkRef chunk = planner.fetch(id).chunk;
    for (const ChunkPlace& p : planner.fetched(id)) planner.placed(chunk, p);
  }
  EXPECT_EQ(planner.waitingPlaces(), 0u);
  Result<FilePlan> p1 = planner.plan(1, &second);
  ASSERT_TRUE(p1.ok());
  ASSERT_EQ(p1->way, FilePlan::Way::Chunks);
  EXPECT_TRUE(p1->newFetches.empty());
  ASSERT_EQ(p1->copies.size(), 1u);
  EXPECT_EQ(p1->copies[0].source, 2u + 0u) << "entry 0 of the update, after the 2 seeds";
  EXPECT_EQ(p1->copies[0].from, 0u);

  // The copy found its source changed: fetched after all, once.
  std::optional<size_t> again = planner.refetch(p1->copies[0]);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(planner.fetch(*again).places, (std::vector<ChunkPlace>{{1, 0}}));
  EXPECT_FALSE(planner.refetch(p1->copies[0]).has_value()) << "joins the fetch on its way";
}

TEST(StorePlan, EachTargetIsBroughtByItsLastEntry) {
  EXPECT_EQ(bringersOf({"a", "b", "a", "c", "a"}), (std::vector<size_t>{4, 1, 4, 3, 4}));
  EXPECT_EQ(bringersOf({}), std::vector<size_t>{});
}

}  // namespace
}  // namespace tovin
