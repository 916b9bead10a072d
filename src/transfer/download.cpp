#include "transfer/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/sha256.h"
#include "base/status_macros.h"
#include "base/unique_fd.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "net/url.h"
#include "transfer/commit.h"
#include "transfer/hashed_get.h"
#include "transfer/store_download.h"

namespace tovin {

namespace {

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
// recognises (isTemporaryName). The file is locked for its whole life; a lock held by the
// dead process of a killed launcher is gone, which is how a later start tells leftovers
// from live downloads.
class TempFile {
 public:
  [[nodiscard]] static Result<TempFile> create(const std::string& localPath) {
    // A sweep may find the file unlocked between open and flock and delete it; then
    // another name is tried.
    std::string path;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // 0666 so that the umask alone decides, as for any new file.
      ASSIGN_OR_RETURN(PendingFile file, PendingFile::createBeside(localPath, 0666));
      path = file.path();
      TempFile temp(std::move(file));
      if (!lockExclusive(temp.file_.fd())) return temp;
      // What we locked must still be what the name leads to.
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
    RETURN_IF_ERROR(file_.write({data, size}));
    writeback_.written += static_cast<off_t>(size);
    if (writeback_.written - writeback_.started >= kWritebackWindow) startWriteback();
    return OkStatus();
  }

  // Closes the writing descriptor. A duplicate descriptor keeps the lock until the file
  // is renamed or deleted, and is the one the commit flushes.
  [[nodiscard]] Status finishWriting() {
    lockKeeper_ = UniqueFd(::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!lockKeeper_) return systemError("dup", file_.path(), errno);
    return file_.close();
  }

  // The file was created 0666 less the umask: a new file keeps that.
  [[nodiscard]] Status commit(const std::string& target, CommitGate* gate, const Error& stopped) {
    RETURN_IF_ERROR(
        commitFile(lockKeeper_.get(), file_.path(), target, std::nullopt, gate, stopped));
    file_.abandon();  // the name now leads to the target
    return OkStatus();
  }

 private:
  explicit TempFile(PendingFile file) : file_(std::move(file)) {}

  // The final fsync alone would stall for as long as the disk takes to write the whole
  // file after the last byte arrived. Starting the writeback of each window as soon as
  // it is complete overlaps disk and network, and leaves the fsync only the tail.
  // Advisory only: errors here are ignored, the commit's fsync is the check.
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

}  // namespace

Status downloadFile(const UpdateServer& server, const std::string& localPath,
                    const std::string& remotePath, const std::string& hash, std::stop_token stop,
                    CommitGate* gate) {
  const std::string url = server.urlOf(remotePath);
  const std::string folder = parentDir(localPath);
  const Error stopped("stopped before " + lastElement(url) + " was put in place");
  // Runs a lasting step unless the gate has closed.
  auto lasting = [&](auto step) -> Status {
    Status done = stopped;
    if (gate == nullptr) return step();
    gate->pass([&] { done = step(); });
    return done;
  };
  // A URL that cannot be formed is refused as the request would refuse it, before any
  // folder is made for it: the system would read a path with a NUL only up to the NUL.
  RETURN_IF_ERROR(parseUrl(url));
  RETURN_IF_ERROR(lasting([&] { return makeDirs(folder, 0755); }));

  // One pass: every block goes to disk and into the digest; the temporary file is made
  // only for a body that is the file's.
  std::optional<TempFile> temp;
  Result<HashedGet> got = getAndHash(
      server.client, url, stop,
      [&]() -> Status {
        ASSIGN_OR_RETURN(TempFile made, TempFile::create(localPath));
        temp.emplace(std::move(made));
        return OkStatus();
      },
      [&](std::string_view block) { return temp->write(block.data(), block.size()); });
  if (!got.ok()) return got.error();
  if (got->status != 200) {
    char message[256];
    std::snprintf(message, sizeof message, "il server ha risposto con codice %d per il file ",
                  got->status);
    return Error(ErrorKind::ServerStatus, message + lastElement(url));
  }
  RETURN_IF_ERROR(temp->finishWriting());
  if (!text::equalIgnoringAsciiCase(got->sha256, hash)) {
    return Error(ErrorKind::Digest,
                 "il contenuto del file " + lastElement(url) + " non corrisponde al manifest");
  }
  return temp->commit(localPath, gate, stopped);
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
      if (isTemporaryName(e->d_name)) {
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
