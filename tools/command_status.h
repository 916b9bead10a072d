// How a tovin-manifest command's failure reaches its user: main hands the error to the
// reporter (as text, "tovin-manifest: MESSAGE" on standard error) and exits with status
// 1, or 2 for ErrorKind::Usage.
#pragma once

#include "base/error.h"

namespace tovin::tools {

// A failure the command has already told in full (one line per refused file, its
// findings, the launcher's own words), or cannot tell because its output failed:
// nothing more is told of it.
[[nodiscard]] inline Error reportedFailure() {
  return Error("");
}

inline bool alreadyReported(const Error& error) {
  return error.message().empty();
}

}  // namespace tovin::tools
