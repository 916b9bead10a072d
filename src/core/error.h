// Errors are values: a message for the user, and optionally the error it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovin {

class Error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The errno behind a system error, or 0; looked through wrapping.
  int sysErrno() const { return errno_ != 0 || !cause_ ? errno_ : cause_->sysErrno(); }

  // "text: inner message", keeping `inner` as the cause. Every wrapping format of the
  // launcher ends in ": %w", so the caller passes only the part before it.
  friend Error wrapError(std::string text, Error inner);

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

[[nodiscard]] Error wrapError(std::string text, Error inner);

// "op path: system text" for a failed system call, as the platform words it.
[[nodiscard]] Error systemError(std::string_view op, std::string_view path, int sysErrno);

// Success, or the error that kept an operation from succeeding. Read as a Result is:
// ok() is true on success. Deliberately not convertible to bool, whose sense a reader
// would have to guess.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}                          // NOLINT: success, as `return std::nullopt;`
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value or the error that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tovin
