/*
 * Wraps POSIX reads and writes so that failures come back as Status or Result values naming the
 * call and the path. readSmallFile loops over readSome; writeFileAtomically writes a temporary
 * beside the target, flushes it, then renames or links it into place, unlinking the temporary on
 * any failure.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace tovin {

Result<size_t> readSome(int fd, char* buffer, size_t size, std::string_view path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return systemError("read", path, errno);
  }
}

Status writeAll(int fd, std::string_view text, std::string_view path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Result<std::string> readSmallFile(const std::string& path, size_t limit,
                                  const std::string& tooLarge) {
  // A pipe planted at the path must not hold the reader up until someone writes to it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return systemError("open", path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    Result<size_t> got = readSome(fd.get(), buffer, sizeof buffer, path);
    if (!got.ok()) return got.error();
    if (*got == 0) return text;
    // Checked before appending: with limit 10, a file of exactly 10 bytes is returned, while 8
    // bytes held plus 4 read gives 12 and fails.
    if (text.size() + *got > limit) return Error(tooLarge);
    text.append(buffer, *got);
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status writeFileAtomically(const std::string& path, std::string_view text, bool replace,
                           std::optional<mode_t> mode) {
  // The process id keeps writers in different processes off the same temporary; O_EXCL makes open
  // fail rather than reuse a file already at that name.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return systemError("open", temp, errno);
  // Every step's failure is told as the write's: the file did not get written.
  Status written = mode && ::fchmod(fd, *mode) != 0 ? systemError("write", temp, errno)
                                                    : writeAll(fd, text, temp);
  if (written.ok() && ::fsync(fd) != 0) written = systemError("write", temp, errno);
  // Close always runs to release the descriptor, but its error is kept only when nothing failed
  // earlier.
  if (::close(fd) != 0 && written.ok()) written = systemError("write", temp, errno);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // link() refuses an existing name, where rename() would replace it.
  if (replace ? ::rename(temp.c_str(), path.c_str()) != 0
              : ::link(temp.c_str(), path.c_str()) != 0) {
    const Error error =
        replace ? systemError("rename", temp, errno) : systemError("create", path, errno);
    ::unlink(temp.c_str());
    return error;
  }
  // After link both names refer to the file, so the temporary name is dropped; rename has already
  // moved it.
  if (!replace) ::unlink(temp.c_str());
  return OkStatus();
}

}  // namespace tovin
