#include "store_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/file_io.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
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

// Writes `bytes` under `path` unless something is there already (then it is the same
// bytes: the name is their digest). Returns whether it wrote.
Result<bool> writeOnce(const std::string& path, std::string_view bytes) {
  if (exists(path)) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec)
    return systemError("mkdir", std::filesystem::path(path).parent_path().native(), ec.value());
  Status written = writeFileAtomically(path, bytes, /*replace=*/false, 0644);
  // Another run wrote the same name meanwhile.
  if (!written.ok() && written.error().sysErrno() == EEXIST) return false;
  if (!written.ok()) return written.error();
  return true;
}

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

Result<std::string> addFileToStore(const std::string& storeDir, const std::string& localPath,
                                   StoreWriteCounts& counts) {
  UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", localPath, errno);
  Sha256 whole;
  store::FileIndex index;
  Status cut = store::forEachChunk(fd.get(), localPath, [&](std::string_view chunk) -> Status {
    whole.update(chunk.data(), chunk.size());
    auto digest = sha256Of(chunk);
    if (!digest.ok()) return digest.error();
    index.length += chunk.size();
    index.chunks.push_back({*digest, static_cast<uint32_t>(chunk.size())});
    const std::string path = storeFilePath(storeDir, store::chunkPath(*digest));
    if (exists(path)) {
      ++counts.chunksPresent;
      return OkStatus();
    }
    auto frame = store::compressChunk(chunk);
    if (!frame.ok()) return frame.error();
    auto wrote = writeOnce(path, *frame);
    if (!wrote.ok()) return wrote.error();
    if (*wrote) {
      ++counts.chunksWritten;
      counts.bytesWritten += frame->size();
    } else {
      ++counts.chunksPresent;
    }
    return OkStatus();
  });
  if (!cut.ok()) return cut.error();
  auto hash = whole.finishHex();
  if (!hash.ok()) return hash.error();
  const std::string encoded = store::encodeIndex(index);
  if (encoded.size() > store::kMaxIndexBytes) {
    ++counts.filesWithoutIndex;
    return hash;
  }
  auto wrote = writeOnce(storeFilePath(storeDir, store::indexPath(*hash)), encoded);
  if (!wrote.ok()) return wrote.error();
  if (*wrote) {
    ++counts.indexesWritten;
    counts.bytesWritten += encoded.size();
  } else {
    ++counts.indexesPresent;
  }
  return hash;
}

}  // namespace tovin::tools
