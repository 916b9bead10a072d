// The pool that lives for one batch of work: every item once, on the threads asked
// for, and nothing left running after it returns.
#include "sys/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tovin {
namespace {

bool noHelperLeft(size_t threadsBefore) {
  return test::threadsBackTo(threadsBefore);
}

TEST(ForEachIndex, CallsEveryIndexOnceOnTheThreadsAskedFor) {
  struct Case {
    size_t count, threads;
  };
  const Case kCases[] = {{0, 4}, {1, 4}, {5, 1}, {5, 0}, {7, 3}, {1000, 2}, {1000, 8}, {3, 16}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.count) + " items, " + std::to_string(c.threads) + " threads");
    const size_t threadsBefore = test::threadCount();
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    size_t highestWorker = 0;
    forEachIndex(c.count, c.threads, [&](size_t index, size_t worker) {
      ++calls[index];
      std::lock_guard lock(mutex);
      ids.push_back(std::this_thread::get_id());
      highestWorker = std::max(highestWorker, worker);
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i], 1) << "index " << i;
    EXPECT_LT(highestWorker, std::max<size_t>(c.threads, 1));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_LE(ids.size(), std::max<size_t>(c.threads, 1));
    // One thread, or one item: the calling thread does it all.
    if (c.threads <= 1 || c.count == 1) {
      EXPECT_EQ(ids, std::vector<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_TRUE(noHelperLeft(threadsBefore));
  }
}

// Two items that each wait for the other can only both finish when they run at once.
TEST(ForEachIndex, ItemsRunAtTheSameTimeOnSeveralThreads) {
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  std::atomic<int> metTheOther = 0;
  forEachIndex(2, 2, [&](size_t, size_t) {
    std::unique_lock lock(mutex);
    ++waiting;
    arrived.notify_all();
    if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; })) {
      ++metTheOther;
    }
  });
  EXPECT_EQ(metTheOther, 2);
}

TEST(ForEachIndex, TheFirstExceptionStopsTheHandingOutAndIsRethrownOnceAllAreDone) {
  for (size_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const size_t threadsBefore = test::threadCount();
    std::atomic<size_t> started = 0;
    EXPECT_THROW(forEachIndex(1000, threads,
                              [&](size_t index, size_t) {
                                ++started;
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                if (index == 10) throw std::runtime_error("item 10");
                              }),
                 std::runtime_error);
    // The others finish what they hold, and take little or nothing more.
    EXPECT_LT(started.load(), 100u);
    EXPECT_TRUE(noHelperLeft(threadsBefore));
  }
}

TEST(UsableCores, CountsTheCpusThisProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableCores(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCores(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace tovin
