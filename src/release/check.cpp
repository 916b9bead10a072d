#include "release/check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/sha256.h"
#include "base/status_macros.h"
#include "base/unique_fd.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "sys/disk.h"
#include "sys/parallel.h"

namespace tovin {
namespace {

// Bytes read at once. Large sequential reads cost fewer system calls per byte; a block
// that still fits a core's cache is hashed from there right after the copy.
constexpr size_t kReadSize = 256 * 1024;

using ReadBuffer = std::unique_ptr<char[]>;

// Whether every page of the file is in the page cache, so reading it never waits for
// the disk. Asked only on rotational disks; any doubt answers no.
bool wholeFileCached(int fd, off_t size) {
  if (size <= 0) return true;
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = (static_cast<size_t>(size) + page - 1) / page;
  // In slices, so that a large file needs no large vector.
  unsigned char resident[4096];
  bool cached = true;
  for (size_t first = 0; cached && first < pages; first += sizeof resident) {
    const size_t n = std::min(pages - first, sizeof resident);
    if (::mincore(static_cast<char*>(map) + first * page, n * page, resident) != 0) {
      cached = false;
      break;
    }
    for (size_t i = 0; i < n && cached; ++i) cached = (resident[i] & 1) != 0;
  }
  ::munmap(map, static_cast<size_t>(size));
  return cached;
}

ReadBuffer makeReadBuffer() {
  return ReadBuffer(new char[kReadSize]);
}

// `diskTurn`, when given, is held while a file that is not wholly cached is read.
Result<std::string> hashFile(const std::string& filePath, char* block,
                             std::mutex* diskTurn = nullptr) {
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
  // The whole install is read once per start: the kernel reads ahead further. The pages
  // stay cached, for the program that reads the same files right after.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_lock<std::mutex> turn;
  if (diskTurn != nullptr && S_ISREG(st.st_mode) && !wholeFileCached(fd.get(), st.st_size)) {
    turn = std::unique_lock(*diskTurn);
  }
  Sha256 sha;
  for (;;) {
    // A folder opens fine and fails here with EISDIR.
    ASSIGN_OR_RETURN(size_t n, readSome(fd.get(), block, kReadSize, filePath));
    if (n == 0) break;
    sha.update(block, n);
  }
  return sha.finishHex();
}

// Only a definite "nothing there" lists a workspace file: the user's own copy, even
// one we cannot look at, is never offered for replacement.
bool workspaceFileMissing(const std::string& localPath) {
  // Such a name cannot be asked about at all (the system would look only up to the NUL,
  // at some other file): the query fails, for another reason than "nothing there".
  if (localPath.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(localPath.c_str(), &st) != 0 && errno == ENOENT;
}

// The rules look at Path as the manifest gives it, platform prefix included.
std::string_view categoryOf(const FileEntry& entry) {
  if (lastElement(entry.Path) == mainExecutable) return "Exe File";
  if (entry.Path.starts_with("dbc/")) return "DBC Files";
  if (entry.Path.starts_with("resources/")) return "Resource Files";
  return "Other Files";
}

}  // namespace

Result<std::string> calculateFileHash(const std::string& filePath) {
  return hashFile(filePath, makeReadBuffer().get());
}

HashPool hashPoolFor(const std::string& dir) {
  return {.threads = std::min(usableCores(), kMaxHashThreads),
          .diskReadsTakeTurns = onRotationalDisk(dir).value_or(false)};
}

std::vector<Result<std::string>> calculateFileHashes(const std::vector<std::string>& paths,
                                                     const HashPool& pool) {
  std::vector<std::optional<Result<std::string>>> slots(paths.size());
  // A read buffer for each thread, made when it first takes a file.
  std::vector<ReadBuffer> blocks(
      std::clamp<size_t>(pool.threads, 1, std::max<size_t>(paths.size(), 1)));
  std::mutex diskTurn;
  std::mutex* turn = pool.diskReadsTakeTurns && blocks.size() > 1 ? &diskTurn : nullptr;
  forEachIndex(paths.size(), blocks.size(), [&](size_t i, size_t worker) {
    if (!blocks[worker]) blocks[worker] = makeReadBuffer();
    slots[i] = hashFile(paths[i], blocks[worker].get(), turn);
  });
  std::vector<Result<std::string>> hashes;
  hashes.reserve(paths.size());
  for (auto& slot : slots) hashes.push_back(std::move(*slot));
  return hashes;
}

UpdateSet categorizeFilesForUpdate(const Manifest& manifest, const std::string& installDir) {
  return categorizeFilesForUpdate(manifest, installDir, hashPoolFor(installDir));
}

UpdateSet categorizeFilesForUpdate(const Manifest& manifest, const std::string& installDir,
                                   const HashPool& pool) {
  // The rules that need no content are applied first; the files left are hashed together
  // on the pool, and the set is then built in manifest order, so it is the same however
  // the work was shared.
  enum class Verdict : uint8_t { notListed, outdated, workspaceMissing };
  std::vector<Verdict> verdicts(manifest.size(), Verdict::notListed);
  std::vector<size_t> hashed;
  std::vector<std::string> files;
  for (size_t i = 0; i < manifest.size(); ++i) {
    const FileEntry& entry = manifest[i];
    std::optional<std::string> localPath = getLocalPath(installDir, entry.Path);
    if (!localPath) continue;
    // Checked before any hashing: workspace files belong to the user once they exist.
    if (entry.Path.starts_with("workspace/")) {
      if (workspaceFileMissing(*localPath)) verdicts[i] = Verdict::workspaceMissing;
      continue;
    }
    hashed.push_back(i);
    files.push_back(std::move(*localPath));
  }
  const std::vector<Result<std::string>> localHashes = calculateFileHashes(files, pool);
  for (size_t k = 0; k < hashed.size(); ++k) {
    const Result<std::string>& localHash = localHashes[k];
    // Exact bytes: a capitalised Hash never matches and is offered at every start.
    if (!localHash.ok() || *localHash != manifest[hashed[k]].Hash)
      verdicts[hashed[k]] = Verdict::outdated;
  }
  UpdateSet updates;
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (verdicts[i] == Verdict::workspaceMissing) {
      updates["Workspace Files"].push_back(manifest[i]);
    } else if (verdicts[i] == Verdict::outdated) {
      updates[std::string(categoryOf(manifest[i]))].push_back(manifest[i]);
    }
  }
  return updates;
}

std::vector<std::string> currentFiles(const Manifest& manifest, const UpdateSet& outdated,
                                      const std::string& installDir) {
  std::set<std::pair<std::string_view, std::string_view>> offered;
  for (const auto& [category, entries] : outdated) {
    for (const FileEntry& e : entries) offered.emplace(e.Path, e.Hash);
  }
  std::vector<std::string> current;
  for (const FileEntry& e : manifest) {
    if (e.Path.starts_with("workspace/") || offered.contains({e.Path, e.Hash})) continue;
    if (std::optional<std::string> localPath = getLocalPath(installDir, e.Path)) {
      current.push_back(std::move(*localPath));
    }
  }
  return current;
}

}  // namespace tovin
