#include "fs/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/status_macros.h"
#include "fs/paths.h"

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
    ASSIGN_OR_RETURN(size_t got, readSome(fd.get(), buffer, sizeof buffer, path));
    if (got == 0) return text;
    if (text.size() + got > limit) return Error(tooLarge);
    text.append(buffer, got);
  }
}

namespace {

constexpr std::string_view kTempPrefix = ".tovin-download-";
constexpr size_t kTempSuffixLength = 12;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kPartialPrefix = ".tovin-partial-";
constexpr size_t kPartialIdLength = 40;
constexpr std::string_view kOlderTempMark = ".tmp-";

std::string randomSuffix() {
  unsigned char bytes[kTempSuffixLength];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters here, and O_EXCL guarantees it; the clock will do.
    auto seed = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid());
    for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kAlphabet[b % kAlphabet.size()];
  return suffix;
}

// `prefix` followed by exactly `length` characters of `alphabet`.
bool isPrefixAndSuffix(std::string_view name, std::string_view prefix, size_t length,
                       std::string_view alphabet) {
  return name.size() == prefix.size() + length && name.starts_with(prefix) &&
         name.substr(prefix.size()).find_first_not_of(alphabet) == std::string_view::npos;
}

}  // namespace

std::string temporaryPathBeside(const std::string& target) {
  return joinPath({parentDir(target), std::string(kTempPrefix) + randomSuffix()});
}

bool isTemporaryName(std::string_view name) {
  if (isPrefixAndSuffix(name, kTempPrefix, kTempSuffixLength, kAlphabet) ||
      isPrefixAndSuffix(name, kPartialPrefix, kPartialIdLength, "0123456789abcdef")) {
    return true;
  }
  const size_t mark = name.rfind(kOlderTempMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view pid = name.substr(mark + kOlderTempMark.size());
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Older releases gave that name only to files of our own: the launcher's (".tovin-…") and
  // the store's (a digest). A player's "save.tmp-1" beside the game's files is the player's.
  const std::string_view base = name.substr(0, mark);
  return base.starts_with(".tovin-") ||
         (base.size() == 64 &&
          base.find_first_not_of("0123456789abcdef") == std::string_view::npos);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<PendingFile> PendingFile::create(std::string tempPath, mode_t mode) {
  UniqueFd fd(::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return systemError("open", tempPath, errno);
  return PendingFile(std::move(tempPath), std::move(fd));
}

Result<PendingFile> PendingFile::createBeside(const std::string& target, mode_t mode) {
  // Each lost race costs one attempt; only a folder gone wrong loses a hundred.
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = temporaryPathBeside(target);
    Result<PendingFile> file = create(path, mode);
    if (file.ok()) return file;
    const int error = file.error().sysErrno();
    if (error != EEXIST && error != EINTR) return file.error();
  }
  return systemError("open", path, EEXIST);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      owned_(std::exchange(other.owned_, false)) {}

PendingFile::~PendingFile() {
  if (owned_) ::unlink(path_.c_str());
}

Status PendingFile::finish() {
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) return systemError("fsync", path_, errno);
  }
  // After EINTR the descriptor is closed all the same, and the bytes are already on disk.
  if (fd_.close() != 0 && errno != EINTR) return systemError("close", path_, errno);
  return OkStatus();
}

Status PendingFile::close() {
  if (fd_.close() != 0 && errno != EINTR) return systemError("close", path_, errno);
  return OkStatus();
}

Status PendingFile::commit(const std::string& target, bool replace) {
  if (replace) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return systemError("rename", path_ + " " + target, errno);
    }
    owned_ = false;
    return OkStatus();
  }
  // link() refuses an existing name, where rename() would replace it; the temporary name
  // then goes as on any other path.
  if (::link(path_.c_str(), target.c_str()) != 0) return systemError("create", target, errno);
  return OkStatus();
}

Result<PendingFile> writeBeside(const std::string& path, std::string_view text,
                                std::optional<mode_t> mode, bool flush) {
  ASSIGN_OR_RETURN(PendingFile file, PendingFile::createBeside(path, mode.value_or(0666)));
  Status written = OkStatus();
  if (mode && ::fchmod(file.fd(), *mode) != 0) written = systemError("write", file.path(), errno);
  if (written.ok()) written = file.write(text);
  if (written.ok()) written = flush ? file.finish() : file.close();
  // Every step's failure is told as the write's: the file did not get written.
  if (!written.ok()) return systemError("write", file.path(), written.error().sysErrno());
  return file;
}

Status writeFileAtomically(const std::string& path, std::string_view text, bool replace,
                           std::optional<mode_t> mode) {
  ASSIGN_OR_RETURN(PendingFile file, writeBeside(path, text, mode, /*flush=*/true));
  return file.commit(path, replace);
}

}  // namespace tovin
