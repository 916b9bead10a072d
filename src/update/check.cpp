#include "update/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"
#include "core/sha256.h"
#include "update/download.h"
#include "update/unique_fd.h"

namespace tovin {

Result<std::string> calculateFileHash(const std::string& filePath) {
  // The system would read the path only up to a NUL and hash some other file.
  if (filePath.find('\0') != std::string::npos) return systemError("open", filePath, EINVAL);
  // O_NONBLOCK: a pipe at the path would otherwise hold the start-up forever waiting
  // for a writer. Regular files ignore the flag.
  UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return systemError("open", filePath, errno);
  // Only files have a content to compare: a pipe, socket or device (say, a link to
  // /dev/zero) could be read forever. A folder goes on to fail on its first read.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", filePath, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Error("read " + filePath + ": not a regular file");
  }
  // The whole install is read once per start; tell the kernel to read ahead generously.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 sha;
  char block[kHashBlockSize];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A folder opens fine and fails here with EISDIR.
      return systemError("read", filePath, errno);
    }
    if (n == 0) break;
    sha.update(block, static_cast<size_t>(n));
  }
  return sha.finishHex();
}

namespace {

// Only a definite "nothing there" lists a workspace file: the user's own copy, even
// one we cannot look at, is never offered for replacement.
bool workspaceFileMissing(const std::string& localPath) {
  // Such a name cannot be asked about at all (the system would look only up to the NUL,
  // at some other file): the query fails, for another reason than "nothing there".
  if (localPath.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(localPath.c_str(), &st) != 0 && errno == ENOENT;
}

bool isCurrent(const std::string& localPath, const std::string& expectedHash) {
  Result<std::string> localHash = calculateFileHash(localPath);
  // Exact bytes: a capitalised Hash never matches and is offered at every start.
  return localHash && *localHash == expectedHash;
}

// The rules look at Path as the manifest gives it, platform prefix included.
std::string_view categoryOf(const FileEntry& entry) {
  if (lastElement(entry.Path) == mainExecutable) return "Exe File";
  if (entry.Path.starts_with("dbc/")) return "DBC Files";
  if (entry.Path.starts_with("resources/")) return "Resource Files";
  return "Other Files";
}

}  // namespace

UpdateSet categorizeFilesForUpdate(const Manifest& manifest, const std::string& installDir) {
  UpdateSet updates;
  for (const FileEntry& entry : manifest) {
    std::optional<std::string> localPath = getLocalPath(installDir, entry.Path);
    if (!localPath) continue;
    // Checked before any hashing: workspace files belong to the user once they exist.
    if (entry.Path.starts_with("workspace/")) {
      if (workspaceFileMissing(*localPath)) updates["Workspace Files"].push_back(entry);
      continue;
    }
    if (isCurrent(*localPath, entry.Hash)) continue;
    updates[std::string(categoryOf(entry))].push_back(entry);
  }
  return updates;
}

UpdateSet findOutdatedFiles(const Manifest& manifest, const std::string& installDir) {
  removeStaleDownloads(manifest, installDir);
  return categorizeFilesForUpdate(manifest, installDir);
}

}  // namespace tovin
