#include "sys/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tovin {

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  // A machine with more CPUs than the set can name: what the library counts then.
  return std::max(1u, std::thread::hardware_concurrency());
}

void forEachIndex(size_t count, size_t threads,
                  const std::function<void(size_t index, size_t worker)>& work) {
  if (count == 0) return;
  threads = std::clamp<size_t>(threads, 1, count);
  std::atomic<size_t> next = 0;
  std::atomic<bool> stopped = false;
  std::mutex errorMutex;
  std::exception_ptr error;
  auto run = [&](size_t worker) {
    try {
      for (size_t i; !stopped.load() && (i = next.fetch_add(1)) < count;) work(i, worker);
    } catch (...) {
      stopped = true;
      std::lock_guard lock(errorMutex);
      if (!error) error = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (size_t worker = 1; worker < threads; ++worker) {
      try {
        helpers.emplace_back(run, worker);
      } catch (const std::system_error&) {
        break;  // out of threads: the ones running, this one included, do it all
      }
    }
    run(0);
  }  // every helper joined here
  if (error) std::rethrow_exception(error);
}

}  // namespace tovin
