/*
 * Reads and writes files through raw descriptors: writeAll reports only true or false and leaves
 * the cause in errno, readSmallFile closes its descriptor on each way out, and writeFileAtomically
 * writes a temporary beside the target, flushes it and renames or links it into place.
 */
#include "core/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovin {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<size_t> readSome(int fd, char* buffer, size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return systemError("read", path, errno);
  }
}

Result<std::string> readSmallFile(const std::string& path, size_t limit,
                                  const std::string& tooLarge) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    Result<size_t> got = readSome(fd, buffer, sizeof buffer, path);
    // One exit for all three endings, so the descriptor is closed before the read error, the whole
    // text or tooLarge is returned.
    if (!got.ok() || *got == 0 || text.size() + *got > limit) {
      ::close(fd);
      if (!got.ok()) return got.error();
      if (*got == 0) return text;
      return Error(tooLarge);
    }
    text.append(buffer, *got);
  }
}

Status writeFileAtomically(const std::string& path, std::string_view text, bool replace,
                           std::optional<mode_t> mode) {
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return systemError("open", temp, errno);
  const bool written =
      (!mode || ::fchmod(fd, *mode) == 0) && writeAll(fd, text) && ::fsync(fd) == 0;
  // Saved before close can overwrite errno, so a failed fchmod, write or fsync is reported with
  // its own cause.
  const int writeErrno = errno;
  if (::close(fd) != 0 || !written) {
    // If the earlier steps succeeded, only close failed, and its errno is the current one.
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
  // After link the file also has its final name, so the temporary one is removed.
  if (!replace) ::unlink(temp.c_str());
  return OkStatus();
}

}  // namespace tovin
