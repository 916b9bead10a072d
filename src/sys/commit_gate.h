// Lets a worker's lasting steps (putting a file in place, creating the next one's folder,
// starting a program) and its owner's quit exclude each other, so that nothing lasting
// happens once the quit has been decided. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace tovin {

class CommitGate {
 public:
  // Runs `step` and returns true, or returns false without running it once the gate is
  // closed. A step is short: the owner's close() waits for it.
  template <class Step>
  bool pass(Step&& step) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::forward<Step>(step)();
    return true;
  }

  // From its return on, no step begins. A step under way is waited for at most `limit`:
  // a disk that takes longer than that to create a folder or rename a file does not hold
  // the owner, and that one step is the last.
  void close(std::chrono::milliseconds limit) {
    const bool locked = mutex_.try_lock_for(limit);
    closed_ = true;
    if (locked) mutex_.unlock();
  }

 private:
  std::timed_mutex mutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovin
