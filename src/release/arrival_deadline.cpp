/*
 * Measures time since construction against a budget that grows with the bytes reported to
 * received. A jthread started in the constructor sleeps until the current end, recomputes it, and
 * requests stop on expired_ once the clock passes it.
 */
#include "release/arrival_deadline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tovin {

ArrivalDeadline::ArrivalDeadline(const ManifestDeadline& limits, std::string what)
    : limits_(limits),
      what_(std::move(what)),
      watchdog_([this](std::stop_token own) { watch(own); }) {}

Error ArrivalDeadline::error() const {
  return Error(ErrorKind::Network, what_ + " did not arrive within " +
                                       std::to_string(allowed(bytes_).count() / 1000) + " s");
}

std::chrono::milliseconds ArrivalDeadline::allowed(uint64_t bytes) const {
  // Base 10 s, floor 1000 bytes/s and 5000 bytes give 15 s; a floor of 0 counts as 1.
  return limits_.base + std::chrono::milliseconds(
                            bytes * 1000 / std::max<uint64_t>(limits_.floorBytesPerSecond, 1));
}

void ArrivalDeadline::watch(std::stop_token own) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  for (;;) {
    // Bytes that arrived meanwhile move the end further out.
    const Clock::time_point end = start_ + allowed(bytes_);
    if (Clock::now() >= end) {
      expired_.request_stop();
      return;
    }
    // The predicate is never true and received does not wake the wait, so new bytes count only at
    // the next recomputation.
    woken.wait_until(lock, own, end, [] { return false; });
    if (own.stop_requested()) return;
  }
}

}  // namespace tovin
