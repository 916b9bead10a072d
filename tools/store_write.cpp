#include "store_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/sha256.h"
#include "base/status_macros.h"
#include "base/unique_fd.h"
#include "fs/file_io.h"
#include "store/codec.h"
#include "store/cutter.h"
#include "store/index.h"
#include "store/names.h"

namespace tovin::tools {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Store files written before the file system is flushed and they get their names: a
// batch's flush costs about what one file's did.
constexpr size_t kChunksPerFlush = 2048;
constexpr size_t kIndexesPerFlush = 512;

}  // namespace

std::string storeFilePath(const std::string& storeDir, const std::string& name) {
  std::string_view relative = name;
  if (relative.starts_with(store::kStoreFolder)) relative.remove_prefix(store::kStoreFolder.size());
  return storeDir + (storeDir.ends_with('/') ? "" : "/") + std::string(relative);
}

Result<UniqueFd> lockStore(const std::string& storeDir, bool exclusive) {
  UniqueFd fd(::open(storeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemError("open", storeDir, errno);
  int locked;
  do {
    locked = ::flock(fd.get(), exclusive ? LOCK_EX | LOCK_NB : LOCK_SH);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    return Error("the store " + storeDir + " is being written (a make --store is running)");
  }
  if (locked != 0) return systemError("lock", storeDir, errno);
  return fd;
}

struct StoreWriter::Pending {
  PendingFile file;
  std::string name;
  uint64_t size;
};

StoreWriter::StoreWriter(std::string storeDir, bool countOnly)
    : storeDir_(std::move(storeDir)), countOnly_(countOnly) {}

// The temporary names still pending go with their PendingFiles.
StoreWriter::~StoreWriter() = default;

Status StoreWriter::writePending(const std::string& path, std::string_view bytes, bool isIndex) {
  if (countOnly_) {
    // Named as pending for good, so that a chunk met again is counted once.
    pendingNames_.insert(path);
    ++(isIndex ? counts_.indexesWritten : counts_.chunksWritten);
    counts_.bytesWritten += bytes.size();
    return OkStatus();
  }
  const std::string folder = std::filesystem::path(path).parent_path().native();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return systemError("mkdir", folder, ec.value());
  ASSIGN_OR_RETURN(PendingFile file, writeBeside(path, bytes, 0644, /*flush=*/false));
  pendingNames_.insert(path);
  (isIndex ? indexes_ : chunks_).push_back({std::move(file), path, bytes.size()});
  return OkStatus();
}

Status StoreWriter::syncStore() {
  if (!storeFd_) {
    storeFd_ = UniqueFd(::open(storeDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!storeFd_) return systemError("open", storeDir_, errno);
  }
  if (::syncfs(storeFd_.get()) != 0) return systemError("syncfs", storeDir_, errno);
  return OkStatus();
}

// The pending files' bytes to disk, then their names; the indexes' names only after the
// chunks' names are on disk too.
Status StoreWriter::flush() {
  if (chunks_.empty() && indexes_.empty()) return OkStatus();
  RETURN_IF_ERROR(syncStore());
  auto name = [&](std::vector<Pending>& pending, size_t& written, size_t& present) -> Status {
    for (Pending& p : pending) {
      Status linked = p.file.commit(p.name, /*replace=*/false);
      // Another run gave the same name to the same bytes meanwhile.
      if (!linked.ok() && linked.error().sysErrno() == EEXIST) {
        ++present;
        continue;
      }
      if (!linked.ok()) return linked;
      ++written;
      counts_.bytesWritten += p.size;
    }
    pending.clear();
    return OkStatus();
  };
  RETURN_IF_ERROR(name(chunks_, counts_.chunksWritten, counts_.chunksPresent));
  if (!indexes_.empty()) {
    RETURN_IF_ERROR(syncStore());
    RETURN_IF_ERROR(name(indexes_, counts_.indexesWritten, counts_.indexesPresent));
  }
  pendingNames_.clear();
  return OkStatus();
}

Status StoreWriter::finish() {
  if (countOnly_) return OkStatus();
  RETURN_IF_ERROR(flush());
  // The last names given, on disk before a manifest can list what they hold.
  return syncStore();
}

Result<std::string> StoreWriter::add(const std::string& localPath) {
  UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", localPath, errno);
  Sha256 whole;
  store::FileIndex index;
  // A name is there already, or on its way in this batch: the name is the bytes' digest.
  auto present = [&](const std::string& path) {
    return pendingNames_.count(path) != 0 || exists(path);
  };
  Status cut = store::forEachChunk(fd.get(), localPath, [&](std::string_view chunk) -> Status {
    whole.update(chunk.data(), chunk.size());
    ASSIGN_OR_RETURN(auto digest, sha256Of(chunk));
    index.length += chunk.size();
    index.chunks.push_back({digest, static_cast<uint32_t>(chunk.size())});
    const std::string path = storeFilePath(storeDir_, store::chunkPath(digest));
    if (present(path)) {
      ++counts_.chunksPresent;
      return OkStatus();
    }
    ASSIGN_OR_RETURN(auto frame, store::compressChunk(chunk));
    RETURN_IF_ERROR(writePending(path, frame, false));
    if (chunks_.size() >= kChunksPerFlush) return flush();
    return OkStatus();
  });
  if (!cut.ok()) return cut.error();
  ASSIGN_OR_RETURN(auto hash, whole.finishHex());
  const std::string encoded = store::encodeIndex(index);
  if (encoded.size() > store::kMaxIndexBytes) {
    ++counts_.filesWithoutIndex;
    return hash;
  }
  const std::string path = storeFilePath(storeDir_, store::indexPath(hash));
  if (present(path)) {
    ++counts_.indexesPresent;
    return hash;
  }
  RETURN_IF_ERROR(writePending(path, encoded, true));
  if (indexes_.size() >= kIndexesPerFlush) {
    RETURN_IF_ERROR(flush());
  }
  return hash;
}

}  // namespace tovin::tools
