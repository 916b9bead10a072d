// Putting a complete, verified file in place: the one tail of both transfer engines.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "sys/commit_gate.h"

namespace tovin {

// Puts the file open at `fd` under `tempPath` at `targetPath`, once its content has been
// verified: flushed to stable storage; with the permission bits of the regular file it
// replaces, plus owner read, else `newFileMode` when given (else the bits it was created
// with stay); then renamed over the target while `gate`, if any, is open. Once the gate
// has closed nothing is renamed and `stopped` comes back.
[[nodiscard]] Status commitFile(int fd, const std::string& tempPath, const std::string& targetPath,
                                std::optional<mode_t> newFileMode, CommitGate* gate,
                                const Error& stopped);

}  // namespace tovin
