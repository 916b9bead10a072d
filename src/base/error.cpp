/*
 * Builds Errors: wrapping prefixes a message and keeps the inner error as a shared cause, and a
 * system error joins the operation, the path and the errno text.
 */
#include "base/error.h"

#include <cstring>

namespace tovin {

Error wrapError(std::string text, Error inner) {
  // The kind is read before inner is moved into the call, so the wrapper takes the inner error's
  // kind.
  const ErrorKind kind = inner.kind();
  return wrapError(kind, std::move(text), std::move(inner));
}

Error wrapError(ErrorKind kind, std::string text, Error inner) {
  text.append(": ").append(inner.message());
  Error outer(kind, std::move(text));
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

Error systemError(std::string_view op, std::string_view path, int sysErrno) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  char buf[256];
  // The GNU strerror_r is thread-safe and returns the text, possibly not in buf.
  message += strerror_r(sysErrno, buf, sizeof buf);
  // Every system error has kind Disk and keeps its errno.
  return Error(ErrorKind::Disk, std::move(message), sysErrno);
}

}  // namespace tovin
