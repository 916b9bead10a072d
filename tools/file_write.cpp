/*
 * Writes a file in one step by filling, syncing and closing a temporary file beside it, then
 * renaming it over the path or hard-linking it to a path that must not yet exist.
 */
#include "file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovin::tools {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status writeFileAtomically(const std::string& path, std::string_view text, bool replace,
                           std::optional<mode_t> mode) {
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  // O_EXCL refuses a temporary file already left under this pid's name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return systemError("open", temp, errno);
  const bool written =
      (!mode || ::fchmod(fd, *mode) == 0) && writeAll(fd, text) && ::fsync(fd) == 0;
  // close can change errno, so the write's errno is kept first.
  const int writeErrno = errno;
  if (::close(fd) != 0 || !written) {
    const Error error = systemError("write", temp, written ? errno : writeErrno);
    ::unlink(temp.c_str());
    return error;
  }
  // link() refuses an existing name, where rename() would replace it.
  if (replace ? ::rename(temp.c_str(), path.c_str()) != 0
              : ::link(temp.c_str(), path.c_str()) != 0) {
    const Error error =
        replace ? systemError("rename", temp, errno) : systemError("create", path, errno);
    ::unlink(temp.c_str());
    return error;
  }
  // After link, the data has two names; dropping the temporary one leaves only `path`.
  if (!replace) ::unlink(temp.c_str());
  return OkStatus();
}

}  // namespace tovin::tools
