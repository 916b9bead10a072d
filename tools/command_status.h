// How a tovin-manifest command's failure reaches its user: main hands the error to the
// reporter (as text, "tovin-manifest: MESSAGE" on standard error) and exits with the
// status the error's kind gives (exitStatus).
#pragma once

#include "base/error.h"

namespace tovin::tools {

// The exit statuses, as the help and docs/publishing.md give them.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;       // refused, would not decode, or failed
constexpr int kExitUsage = 2;        // wrong usage
constexpr int kExitNotVerified = 3;  // the server answered, and what it serves did not verify
constexpr int kExitUnreachable = 4;  // the server could not be reached: nothing to judge

// A failure the command has already told in full (one line per refused file, its
// findings, the launcher's own words), or cannot tell because its output failed:
// nothing more is told of it.
[[nodiscard]] inline Error reportedFailure() {
  return Error("");
}

inline bool alreadyReported(const Error& error) {
  return error.message().empty();
}

// verify's verdicts when it fails, already told: what the server serves did not verify,
// or the server could not be reached at all (a job may retry the second, never the
// first).
[[nodiscard]] inline Error notVerified() {
  return Error(ErrorKind::Digest, "");
}
[[nodiscard]] inline Error unreachable() {
  return Error(ErrorKind::Network, "");
}

// One of verify's verdicts: `kind` then keeps it through publish's words for its step.
inline bool isVerdict(const Error& error) {
  return alreadyReported(error) &&
         (error.kind() == ErrorKind::Digest || error.kind() == ErrorKind::Network);
}

// The exit status of a command that failed with `error`.
inline int exitStatus(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Usage:
      return kExitUsage;
    case ErrorKind::Digest:
      return kExitNotVerified;
    case ErrorKind::Network:
      return kExitUnreachable;
    default:
      return kExitFailed;
  }
}

}  // namespace tovin::tools
