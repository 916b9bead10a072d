// Bound values: holders that widgets observe. Setting a different value stores it and
// tells every listener; setting the value already held does nothing. Use on the UI thread
// only (post from other threads).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

// A value of type T that widgets read and listeners watch.
template <class T>
class Bound {
 public:
  using Listener = std::function<void(const T&)>;

  Bound() = default;
  explicit Bound(T value) : value_(std::move(value)) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  const T& get() const { return value_; }

  void set(const T& value) {
    if (value == value_) return;
    value_ = value;
    // A listener may add listeners; iterate over a copy of the count taken now.
    const auto count = listeners_.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (listeners_[i]) listeners_[i](value_);
    }
  }

  // Calls `listener` now with the current value and on every change afterwards. The
  // listener lives as long as the holder: capture weak pointers to widgets.
  void listen(Listener listener) {
    listener(value_);
    listeners_.push_back(std::move(listener));
  }

 private:
  T value_{};
  std::vector<Listener> listeners_;
};

using BoundText = Bound<std::string>;
using BoundNumber = Bound<double>;

inline std::shared_ptr<BoundText> makeBoundText(std::string value = {}) {
  return std::make_shared<BoundText>(std::move(value));
}
inline std::shared_ptr<BoundNumber> makeBoundNumber(double value = 0) {
  return std::make_shared<BoundNumber>(value);
}

}  // namespace toolkit
