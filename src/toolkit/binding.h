// Bound values: holders that widgets observe. A bound widget reads its holder whenever it
// is measured or drawn, and the window draws again after input and after posted functions
// have run, so a value set on the UI thread shows in the next frame. Use on the UI thread only
// (post from other threads).
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace toolkit {

// A value of type T that widgets read.
template <class T>
class Bound {
 public:
  Bound() = default;
  explicit Bound(T value) : value_(std::move(value)) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  const T& get() const { return value_; }

  void set(T value) { value_ = std::move(value); }

 private:
  T value_{};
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
