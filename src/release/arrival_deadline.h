// The time a launcher that checks its manifest gives the requests that bring it: a base
// time, and more for each byte that arrived, so that a server that sends a byte at a time
// cannot hold the start-up for ever while a large manifest on a slow line still arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "release/update_server.h"

namespace tovin {

// Stops the requests once they have taken longer than the deadline allows for the bytes
// received so far.
class ArrivalDeadline {
 public:
  // `what` names what must arrive in the error ("the manifest and its signature").
  ArrivalDeadline(const ManifestDeadline& limits, std::string what);
  // Passed to every request; requested once the time is up.
  std::stop_token token() const { return expired_.get_token(); }
  // Any thread.
  void received(size_t bytes) { bytes_ += bytes; }
  bool expired() const { return expired_.stop_requested(); }
  // "WHAT did not arrive within N s", of kind Network.
  Error error() const;

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds allowed(uint64_t bytes) const;
  void watch(std::stop_token own);

  const ManifestDeadline limits_;
  const std::string what_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<uint64_t> bytes_ = 0;
  std::stop_source expired_;
  std::jthread watchdog_;  // last member: stopped and joined before the others go
};

}  // namespace tovin
