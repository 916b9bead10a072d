// How a tovin-manifest command's failure reaches its user: main prints the error as
// "tovin-manifest: MESSAGE" on standard error and exits with status 1, or 2 for
// ErrorKind::Usage.
#pragma once

#include <cstdio>

#include "base/error.h"

namespace tovin::tools {

// A failure the command has already told in full (one line per refused file, a report
// on standard output, the launcher's own words), or cannot tell because standard output
// failed: nothing more is printed for it.
[[nodiscard]] inline Error reportedFailure() {
  return Error("");
}

inline bool alreadyReported(const Error& error) {
  return error.message().empty();
}

// "tovin-manifest: MESSAGE" on standard error, after what standard output holds so far,
// unless the failure was already told.
inline void report(const Error& error) {
  std::fflush(stdout);
  if (!alreadyReported(error))
    std::fprintf(stderr, "tovin-manifest: %s\n", error.message().c_str());
}

// Fails, with nothing more to tell, when standard output did not take what was printed.
[[nodiscard]] inline Status flushOutput() {
  return std::fflush(stdout) == 0 ? OkStatus() : Status(reportedFailure());
}

}  // namespace tovin::tools
