/*
 * Looks a host name up on a detached thread while the caller waits, at most until the deadline or
 * a stop request. Both sides hold the Pending record through a shared_ptr, so a thread whose
 * caller has given up still writes into live memory, freed by whichever side lets go last; done,
 * set under the mutex, marks a written result.
 */
#include "net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tovin {
namespace {

// Shared by the caller and the resolver's thread, which may outlive the caller's wait.
struct Pending {
  std::mutex mutex;
  std::condition_variable_any answered;
  bool done = false;
  HostLookup result;
};

std::string addressText(const addrinfo& ai) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (ai.ai_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr;
  } else if (ai.ai_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr;
  }
  if (raw == nullptr || ::inet_ntop(ai.ai_family, raw, text, sizeof text) == nullptr) return "";
  return text;
}

HostLookup resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  HostLookup result;
  // A resolver error returns the default result, whose outcome is notFound.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return result;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    std::string text = addressText(*ai);
    // The same address may be listed more than once; each text is kept only at its first place,
    // which preserves the resolver's order.
    if (!text.empty() && std::find(result.addresses.begin(), result.addresses.end(), text) ==
                             result.addresses.end()) {
      result.addresses.push_back(std::move(text));
    }
  }
  ::freeaddrinfo(found);
  if (!result.addresses.empty()) result.outcome = HostLookup::Outcome::found;
  return result;
}

}  // namespace

HostLookup lookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline,
                      std::stop_token stop) {
  if (stop.stop_requested()) return {HostLookup::Outcome::stopped, {}};
  auto pending = std::make_shared<Pending>();
  try {
    // host is copied into the thread, because the thread may run on after this call has returned
    // timedOut or stopped.
    std::thread([pending, host] {
      HostLookup result = resolve(host);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->done = true;
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: ask on this one, without the deadline, rather than not at all.
    return resolve(host);
  }
  std::unique_lock lock(pending->mutex);
  // The wait returns the predicate's value, so an answer that lands together with the deadline or
  // the stop request is still returned.
  if (pending->answered.wait_until(lock, stop, deadline, [&] { return pending->done; })) {
    return pending->result;
  }
  return {stop.stop_requested() ? HostLookup::Outcome::stopped : HostLookup::Outcome::timedOut, {}};
}

}  // namespace tovin
