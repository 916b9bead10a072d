// How a tovin-manifest command's failure reaches its user: main prints the error as
// "tovin-manifest: MESSAGE" and exits with status 1, or 2 for ErrorKind::Usage.
#pragma once

#include "core/error.h"

namespace tovin::tools {

// A failure the command has already reported in full (a report on standard output,
// one line per refused file, the launcher's own words), or one it cannot report because
// standard output failed: main adds nothing to it.
[[nodiscard]] inline Error reportedFailure() {
  return Error("");
}
inline bool alreadyReported(const Error& error) {
  return error.message().empty();
}

}  // namespace tovin::tools
