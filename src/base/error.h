// Errors are values: a message for the user, a kind for callers that must branch, and
// optionally the error it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovin {

// What went wrong, for a caller that must act differently on it; the message says it to
// the user. Callers branch on the kind, never on the message's words, and a kind is here
// only because a caller branches on it or an interface promises it: tovin-manifest verify
// sorts the problems it finds by the kinds from Network to Digest; tovin-manifest exits
// with 2 on Usage; the client and the store engine end a cancelled transfer with Stopped;
// systemError, and the store engine for a full disk, give Disk. A new kind comes with the
// caller that needs it, at the end, with a line on when it applies.
enum class ErrorKind {
  Other,         // none of the kinds below
  Network,       // no answer from the server: name look-up, connection, TLS, a time limit,
                 // a transfer cut short, a request that could not be made
  ServerStatus,  // the server answered, with a status other than the one expected
  Manifest,      // the manifest (or a file that must decode as one) would not decode
  Signature,     // the manifest's signature is missing, malformed, expired or does not verify
  Digest,        // a file's bytes do not match the digest the manifest gives
  Disk,          // a local file or folder could not be read, written or made
  Stopped,       // the caller asked the operation to stop
  Usage,         // a tool was asked for something it cannot do as asked
};

class Error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : Error(ErrorKind::Other, std::move(message), sysErrno) {}
  Error(ErrorKind kind, std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The wrapped error, or this one when it wraps none.
  const Error& causeOrSelf() const { return cause_ ? *cause_ : *this; }
  // The errno behind a system error, or 0; looked through wrapping.
  int sysErrno() const { return errno_ != 0 || !cause_ ? errno_ : cause_->sysErrno(); }

  // "text: inner message", keeping `inner` as the cause, and its kind unless `kind` is
  // given. Every wrapping format of the launcher ends in ": %w", so the caller passes
  // only the part before it.
  friend Error wrapError(std::string text, Error inner);
  friend Error wrapError(ErrorKind kind, std::string text, Error inner);

 private:
  std::string message_;
  int errno_ = 0;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

[[nodiscard]] Error wrapError(std::string text, Error inner);
[[nodiscard]] Error wrapError(ErrorKind kind, std::string text, Error inner);

// "op path: system text" for a failed system call, as the platform words it; of kind Disk.
[[nodiscard]] Error systemError(std::string_view op, std::string_view path, int sysErrno);

// Success, or the error that kept an operation from succeeding. Read as a Result is:
// ok() is true on success. Deliberately not convertible to bool, whose sense a reader
// would have to guess; success is spelled OkStatus().
class [[nodiscard]] Status {
 public:
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  friend Status OkStatus();
  Status() = default;

  std::optional<Error> error_;
};

[[nodiscard]] inline Status OkStatus() {
  return Status();
}

// A value or the error that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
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
