#include "transfer/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "net/url.h"
#include "transfer/store_download.h"

namespace tovin {

namespace {

// Temporary files are named kTempPrefix + kTempSuffixLength letters or digits, so a
// later start can tell them from the install's own files.
constexpr std::string_view kTempPrefix = ".tovin-download-";
constexpr size_t kTempSuffixLength = 12;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool isTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempSuffixLength || !name.starts_with(kTempPrefix)) {
    return false;
  }
  return name.substr(kTempPrefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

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

// Holds the advisory lock that tells removeStaleDownloads the file is in use. The lock
// may be unsupported by the file system; then the sweep cannot take it either and
// leaves the file alone, so going on without it is safe.
bool lockExclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The download's temporary file, beside its target, under a name that a later start
// recognises (kTempPrefix). The file is locked for its whole life; a lock held by the
// dead process of a killed launcher is gone, which is how a later start tells leftovers
// from live downloads.
class TempFile {
 public:
  [[nodiscard]] static Result<TempFile> create(const std::string& folder) {
    // Each lost race costs one attempt; only a folder gone wrong loses a hundred.
    std::string path;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path = joinPath({folder, std::string(kTempPrefix) + randomSuffix()});
      // A copy: after a lost race the loop's last error still names this path. 0666 so
      // that the umask alone decides, as for any new file.
      Result<PendingFile> file = PendingFile::create(path, 0666);
      if (!file.ok()) {
        const int error = file.error().sysErrno();
        if (error == EEXIST || error == EINTR) continue;
        return file.error();
      }
      TempFile temp(std::move(*file));
      if (!lockExclusive(temp.file_.fd())) return temp;
      // A sweep may have found the file unlocked between open and flock and deleted
      // it; what we locked must still be what the name leads to.
      struct stat byFd, byName;
      if (::fstat(temp.file_.fd(), &byFd) == 0 && ::stat(path.c_str(), &byName) == 0 &&
          sameFile(byFd, byName)) {
        return temp;
      }
      temp.file_.abandon();
    }
    return systemError("open", path, EEXIST);
  }

  [[nodiscard]] Status write(const char* data, size_t size) {
    if (Status written = file_.write({data, size}); !written.ok()) return written;
    writeback_.written += static_cast<off_t>(size);
    if (writeback_.written - writeback_.started >= kWritebackWindow) startWriteback();
    return OkStatus();
  }

  // Flushes to stable storage and closes the writing descriptor. A duplicate descriptor
  // keeps the lock until the file is renamed or deleted.
  [[nodiscard]] Status finishWriting() {
    lockKeeper_ = UniqueFd(::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!lockKeeper_) return systemError("dup", file_.path(), errno);
    return file_.finish();
  }

  [[nodiscard]] Status setPermissions(mode_t mode) {
    if (::fchmod(lockKeeper_.get(), mode) != 0) return systemError("chmod", file_.path(), errno);
    return OkStatus();
  }

  [[nodiscard]] Status commit(const std::string& target) { return file_.commit(target); }

 private:
  explicit TempFile(PendingFile file) : file_(std::move(file)) {}

  // The final fsync alone would stall for as long as the disk takes to write the whole
  // file after the last byte arrived. Starting the writeback of each window as soon as
  // it is complete overlaps disk and network, and leaves the fsync only the tail.
  // Advisory only: errors here are ignored, the fsync in finishWriting is the check.
  static constexpr off_t kWritebackWindow = 8 * 1024 * 1024;
  struct Writeback {
    off_t written = 0;  // bytes in the file
    off_t started = 0;  // bytes whose writeback has been started
  };
  void startWriteback() {
    Writeback& w = writeback_;
    (void)::sync_file_range(file_.fd(), w.started, w.written - w.started, SYNC_FILE_RANGE_WRITE);
    w.started = w.written;
  }

  // Declared first so that it closes last: the file's name is deleted while it is still
  // locked, and a sweep never sees it unlocked.
  UniqueFd lockKeeper_;
  PendingFile file_;
  Writeback writeback_;
};

// One pass: every block goes to disk and into the digest.
[[nodiscard]] Result<std::string> copyAndHash(ResponseBody& body, TempFile& temp) {
  Sha256 sha;
  std::unique_ptr<char[]> block(new char[kHashBlockSize]);
  for (;;) {
    Result<size_t> n = body.read(block.get(), kHashBlockSize);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    sha.update(block.get(), *n);
    if (Status written = temp.write(block.get(), *n); !written.ok()) return written.error();
  }
  if (Status finished = temp.finishWriting(); !finished.ok()) return finished.error();
  return sha.finishHex();
}

}  // namespace

Status downloadFile(const UpdateServer& server, const std::string& localPath,
                    const std::string& remotePath, const std::string& hash, std::stop_token stop,
                    CommitGate* gate) {
  const std::string url = server.urlOf(remotePath);
  const std::string folder = parentDir(localPath);
  // Runs a lasting step unless the gate has closed.
  auto lasting = [&](auto step) -> Status {
    Status done = Error("stopped before " + lastElement(url) + " was put in place");
    if (gate == nullptr) return step();
    gate->pass([&] { done = step(); });
    return done;
  };
  // A URL that cannot be formed is refused as the request would refuse it, before any
  // folder is made for it: the system would read a path with a NUL only up to the NUL.
  if (Result<Url> formed = parseUrl(url); !formed.ok()) return formed.error();
  if (Status made = lasting([&] { return makeDirs(folder, 0755); }); !made.ok()) return made;

  Result<Response> response = server.client.get(url, stop);
  if (!response.ok()) return response.error();
  // The body closes when `response` goes, on every path below.
  if (response->status != 200) {
    char message[256];
    std::snprintf(message, sizeof message, "il server ha risposto con codice %d per il file ",
                  response->status);
    return Error(ErrorKind::ServerStatus, message + lastElement(url));
  }

  Result<TempFile> temp = TempFile::create(folder);
  if (!temp.ok()) return temp.error();

  Result<std::string> digest = copyAndHash(*response->body, *temp);
  if (!digest.ok()) return digest.error();
  if (!text::equalIgnoringAsciiCase(*digest, hash)) {
    return Error(ErrorKind::Digest,
                 "il contenuto del file " + lastElement(url) + " non corrisponde al manifest");
  }

  struct stat existing;
  if (::stat(localPath.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // The old file's permission bits stay as they were (a read-only file stays read-only),
    // but for owner read: a file its owner cannot read fails every start's check and would
    // be offered, and replaced, again and again.
    if (Status set = temp->setPermissions((existing.st_mode & 0777) | S_IRUSR); !set.ok()) {
      return set;
    }
  }
  return lasting([&] { return temp->commit(localPath); });
}

void removeStaleDownloads(const Manifest& manifest, const std::string& installDir) {
  // A partial download of the store build stays while the manifest still wants its
  // content at its place: the next update goes on from it.
  std::set<std::string> folders, listed, wantedPartials;
  for (const FileEntry& entry : manifest) {
    if (std::optional<std::string> localPath = getLocalPath(installDir, entry.Path)) {
      folders.insert(parentDir(*localPath));
      listed.insert(*localPath);
      wantedPartials.insert(partialPathOf(*localPath, entry.Hash));
    }
  }
  for (const std::string& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(dir)) {
      if (isTempName(e->d_name) || isPartialName(e->d_name)) {
        candidates.push_back(joinPath({folder, e->d_name}));
      }
    }
    ::closedir(dir);
    for (const std::string& path : candidates) {
      // A file the manifest itself lists is the install's, whatever its name.
      if (listed.contains(path) || wantedPartials.contains(path)) continue;
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat byFd, byName;
      if (!fd || ::fstat(fd.get(), &byFd) != 0 || !S_ISREG(byFd.st_mode)) continue;
      // Held by a running launcher, or the lock cannot be taken at all: not ours.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      // The name may have been renamed into place or replaced since we opened it.
      if (::stat(path.c_str(), &byName) != 0 || !sameFile(byFd, byName)) continue;
      ::unlink(path.c_str());
    }
  }
}

}  // namespace tovin
