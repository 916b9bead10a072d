/*
 * Works out, for each file of a store-mode update, which chunks of its index are copied from local
 * files and which are fetched, with each chunk name fetched once however many places wait for it.
 * plan first checks sizes and counts the cost, then notes copies and fetches. fetched, placed and
 * refetch keep the shared tables current as bytes arrive, land or fail. The count of waiting
 * places links them: plan reads it, fetchFor raises it and fetched lowers it.
 */
#include "transfer/store_plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

namespace tovin {

// Two passes, so repeated paths all map to the last index listing them: {a, b, a} gives {2, 1, 2}.
// The string_view keys point into `targets`, which outlives the map.
std::vector<size_t> bringersOf(const std::vector<std::string>& targets) {
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < targets.size(); ++i) last[targets[i]] = i;
  std::vector<size_t> bringer(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) bringer[i] = last[targets[i]];
  return bringer;
}

size_t StorePlanner::DigestHash::operator()(const Digest& d) const noexcept {
  size_t h;
  std::memcpy(&h, d.bytes.data(), sizeof h);  // already uniformly spread
  return h;
}

StorePlanner::StorePlanner(std::vector<LocalChunk> local, uint32_t seeds, size_t maxWaiting)
    : local_(std::move(local)), seeds_(seeds), maxWaiting_(maxWaiting) {
  // Sorting by digest, then source, lets lower_bound in localOf land on the lowest-numbered source
  // holding a name.
  std::sort(local_.begin(), local_.end(), [](const LocalChunk& a, const LocalChunk& b) {
    return std::pair(a.digest.bytes, a.source) < std::pair(b.digest.bytes, b.source);
  });
}

const LocalChunk* StorePlanner::localOf(const Digest& d) const {
  auto it = std::lower_bound(
      local_.begin(), local_.end(), d,
      [](const LocalChunk& c, const Digest& key) { return c.digest.bytes < key.bytes; });
  // A seed's chunk is preferred; what this update wrote is consulted only when no seed holds the
  // name.
  if (it != local_.end() && it->digest == d) return &*it;
  if (auto w = written_.find(d); w != written_.end()) return &w->second;
  return nullptr;
}

size_t StorePlanner::fetchFor(const store::ChunkRef& chunk, ChunkPlace place, bool* added) {
  // Every place counts as waiting, including one that joins a fetch already on its way; only a
  // name not yet on its way gets a new id.
  ++waiting_;
  if (auto it = fetchOf_.find(chunk.digest); it != fetchOf_.end()) {
    fetches_[it->second].places.push_back(place);
    *added = false;
    return it->second;
  }
  const size_t id = nextFetch_++;
  fetchOf_.emplace(chunk.digest, id);
  fetches_.emplace(id, ChunkFetch{chunk, {place}});
  *added = true;
  return id;
}

Result<FilePlan> StorePlanner::plan(uint32_t file, const store::FileIndex* index,
                                    const std::vector<bool>& have) {
  FilePlan plan;
  if (index == nullptr) {
    plan.way = FilePlan::Way::Whole;
    return plan;
  }
  plan.length = index->length;
  const Error sizes("a chunk name with two sizes");
  // First what the file would cost, and whether its names hold together, before anything
  // of it is noted.
  std::unordered_map<Digest, uint32_t, DigestHash> sizeIn;
  size_t toFetch = 0;
  for (size_t i = 0; i < index->chunks.size(); ++i) {
    const store::ChunkRef& c = index->chunks[i];
    auto [it, first] = sizeIn.emplace(c.digest, c.size);
    if (it->second != c.size) return sizes;
    if (!first) {
      if (!(i < have.size() && have[i])) ++toFetch;  // counted as a place, fetched once
      continue;
    }
    const LocalChunk* local = localOf(c.digest);
    if (local != nullptr && local->size != c.size) return sizes;
    if (auto f = fetchOf_.find(c.digest); f != fetchOf_.end()) {
      if (fetches_.at(f->second).chunk.size != c.size) return sizes;
    }
    if (!(i < have.size() && have[i]) && local == nullptr) ++toFetch;
  }
  // The bound applies only while something is already waiting. With maxWaiting 48, 40 waiting and
  // 10 to fetch, the file is Later. With 0 waiting, a file needing 100 is still planned.
  if (waiting_ > 0 && waiting_ + toFetch > maxWaiting_) {
    plan.way = FilePlan::Way::Later;
    return plan;
  }
  uint64_t offset = 0;
  for (size_t i = 0; i < index->chunks.size(); ++i) {
    const store::ChunkRef& c = index->chunks[i];
    // The offset advances before the skip, so chunks the partial download already holds still move
    // later places to their true offsets.
    const ChunkPlace place{file, offset};
    offset += c.size;
    if (i < have.size() && have[i]) continue;
    ++plan.toWrite;
    plan.needBytes += c.size;
    if (const LocalChunk* local = localOf(c.digest)) {
      plan.copies.push_back({c, local->source, local->offset, place});
      continue;
    }
    bool added = false;
    const size_t id = fetchFor(c, place, &added);
    if (added) plan.newFetches.push_back(id);
  }
  return plan;
}

std::vector<ChunkPlace> StorePlanner::fetched(size_t id) {
  auto it = fetches_.find(id);
  if (it == fetches_.end()) return {};
  std::vector<ChunkPlace> places = std::move(it->second.places);
  fetchOf_.erase(it->second.chunk.digest);
  fetches_.erase(it);
  waiting_ -= std::min(waiting_, places.size());
  return places;
}

void StorePlanner::placed(const store::ChunkRef& chunk, ChunkPlace place) {
  // Only the first place written for a name is noted, and only up to maxWaiting_ names. Its source
  // numbers the file after the seeds.
  if (written_.size() >= maxWaiting_ || written_.contains(chunk.digest)) return;
  written_.emplace(chunk.digest,
                   LocalChunk{chunk.digest, place.offset, chunk.size, seeds_ + place.file});
}

std::optional<size_t> StorePlanner::refetch(const ChunkCopy& copy) {
  // The source let us down: neither it nor what this update wrote is trusted for the
  // name again.
  if (auto w = written_.find(copy.chunk.digest);
      w != written_.end() && w->second.source == copy.source) {
    written_.erase(w);
  }
  bool added = false;
  const size_t id = fetchFor(copy.chunk, copy.to, &added);
  if (added) return id;
  return std::nullopt;
}

}  // namespace tovin
