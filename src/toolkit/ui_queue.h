// The UI thread's queue: an unbounded first-in, first-out list of functions that any
// thread may post to. The UI thread runs them one at a time, in order, between handling
// input and drawing. Once closed (the application quit), queued and later functions are
// dropped without running.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace toolkit {

// The queue itself: a mutex-guarded deque plus a wake-up for the event loop.
class UiQueue {
 public:
  // `wake` is called (under the queue's lock, so never after close() returned) after each
  // post, to wake an event loop that is waiting for input.
  explicit UiQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Any thread; returns at once.
  void post(std::function<void()> fn);
  // UI thread: runs the functions queued when it was called, stopping early when one of
  // them closes the queue; functions they post wait for the next call. Returns how many ran.
  std::size_t runPending();
  // Drops everything queued and refuses later posts. Any thread.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
};

}  // namespace toolkit
