#include "transfer/commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tovin {

Status commitFile(int fd, const std::string& tempPath, const std::string& targetPath,
                  std::optional<mode_t> newFileMode, CommitGate* gate, const Error& stopped) {
  // Only a file known to be complete on disk may replace a good one, even across a power cut.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return systemError("fsync", tempPath, errno);
  }
  // The old file's permission bits stay as they were (a read-only file stays read-only),
  // but for owner read: a file its owner cannot read fails every start's check and would
  // be offered, and replaced, again and again.
  struct stat existing;
  std::optional<mode_t> mode = newFileMode;
  if (::stat(targetPath.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = (existing.st_mode & 0777) | S_IRUSR;
  }
  if (mode && ::fchmod(fd, *mode) != 0) return systemError("chmod", tempPath, errno);
  auto rename = [&]() -> Status {
    if (::rename(tempPath.c_str(), targetPath.c_str()) != 0) {
      return systemError("rename", tempPath + " " + targetPath, errno);
    }
    return OkStatus();
  };
  if (gate == nullptr) return rename();
  Status renamed = stopped;
  gate->pass([&] { renamed = rename(); });
  return renamed;
}

}  // namespace tovin
