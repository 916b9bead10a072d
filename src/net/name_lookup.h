// Looking a host name up with a deadline. The system's resolver has none of its own and
// cannot be interrupted, so it runs on a thread of its own: a look-up that stalls is left
// behind, to end whenever the resolver returns, instead of holding its caller.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace tovin {

struct HostLookup {
  enum class Outcome { found, notFound, timedOut, stopped };
  Outcome outcome = Outcome::notFound;
  // When found: the addresses as text ("192.0.2.1", "2001:db8::1"), in the resolver's
  // order, each once.
  std::vector<std::string> addresses;
};

// Any thread. Returns by `deadline`, or within a moment of a stop request.
HostLookup lookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline,
                      std::stop_token stop);

}  // namespace tovin
