#include "toolkit/ui_queue.h"

#include <utility>

namespace toolkit {

void UiQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(std::move(fn));
  if (wake_) wake_();
}

std::size_t UiQueue::runPending() {
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    budget = queue_.size();
  }
  std::size_t ran = 0;
  while (ran < budget) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run outside the lock: the function may post, or quit.
    if (fn) fn();
    ++ran;
  }
  return ran;
}

void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Captured state is destroyed here, outside the lock.
}

bool UiQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace toolkit
