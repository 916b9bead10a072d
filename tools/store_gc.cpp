/*
 * Removes from a chunk store the indexes and chunks that no kept manifest reaches. It holds the
 * store's exclusive lock for the whole run and first reads every kept manifest, and each listed
 * file's index, into two name sets. Any read failure there refuses before anything is removed.
 * Only then does it sweep the index folder and each two-hex-digit chunk folder, keeping wanted
 * names, removing unwanted ones and day-old temporary files, and reporting what it leaves.
 */
#include "store_gc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>

#include "base/ascii.h"
#include "base/bytes.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/status_macros.h"
#include "command_status.h"
#include "fs/file_io.h"
#include "manifest_check.h"
#include "reporter.h"
#include "store/index.h"
#include "store/names.h"
#include "store_write.h"

namespace fs = std::filesystem;

namespace tovin::tools {
namespace {

// A temporary file younger than this may belong to a make that is still running on
// another machine sharing the folder; older ones were left by an interrupted one.
constexpr time_t kTemporaryAge = 24 * 60 * 60;

// 64 lowercase hex digits, the length of a SHA-256 digest; one uppercase digit makes it not a
// digest name.
bool isDigestName(std::string_view name) {
  return name.size() == 64 && text::isLowerHex(name);
}

// The index at `path`, read whole but never beyond what a launcher reads; nullopt when
// there is none.
Result<std::optional<store::FileIndex>> readIndex(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::optional<store::FileIndex>();
  if (!fd) return systemError("open", path, errno);
  std::string bytes;
  char block[64 * 1024];
  for (;;) {
    ASSIGN_OR_RETURN(const size_t n, readSome(fd.get(), block, sizeof block, path));
    if (n == 0) break;
    bytes.append(block, n);
    // Stops once past kMaxIndexBytes, holding at most one 64 KiB block beyond it, and leaves the
    // verdict on those bytes to decodeIndex.
    if (bytes.size() > store::kMaxIndexBytes) break;
  }
  ASSIGN_OR_RETURN(auto index, store::decodeIndex(bytes), path);
  return std::optional<store::FileIndex>(std::move(index));
}

// Tallies of one or more sweeps. `left` counts names not removed and reported; `removed` and
// `bytesRemoved` include day-old temporary files.
struct Sweep {
  size_t kept = 0, removed = 0, left = 0;
  uint64_t bytesRemoved = 0;
};

// Removes what `wanted` rejects among the files of `dir`; names it does not know are
// left and reported.
bool sweep(const std::string& dir, const std::function<bool(const std::string&)>& known,
           const std::function<bool(const std::string&)>& wanted, bool dryRun, Sweep& counts,
           Reporter& reporter) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  const time_t now = ::time(nullptr);
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().native();
    const std::string name = it->path().filename().native();
    struct stat st;
    // lstat does not follow a symbolic link, so a link is not a regular file and is left and
    // reported; an entry that lstat cannot read is skipped without a word.
    if (::lstat(path.c_str(), &st) != 0) continue;
    bool remove = false;
    if (S_ISREG(st.st_mode) && known(name)) {
      if (wanted(name)) {
        ++counts.kept;
        continue;
      }
      remove = true;
    } else if (S_ISREG(st.st_mode) && isTemporaryName(name) && now - st.st_mtime > kTemporaryAge) {
      remove = true;
    }
    if (!remove) {
      reporter.aside({"left alone " + path + ": " +
                      (isTemporaryName(name) ? "a temporary file of a make that may still run"
                                             : "not a name the store gives")});
      ++counts.left;
      continue;
    }
    // A dry run counts what it names just as a real removal is counted, so the summary's figures
    // match.
    if (dryRun) {
      reporter.result({"would remove " + path});
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      reporter.aside({systemError("remove", path, errno).message(), Problem::Disk});
      // The first failed removal ends the sweep; the caller returns the failure already reported.
      return false;
    }
    ++counts.removed;
    counts.bytesRemoved += static_cast<uint64_t>(st.st_size);
  }
  if (ec) {
    reporter.aside({"cannot read " + dir + ": " + ec.message(), Problem::Disk});
    return false;
  }
  return true;
}

}  // namespace

Status collectGarbage(const GcOptions& options, Reporter& reporter) {
  struct stat st;
  if (::stat(options.store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("the store " + options.store + " is not a folder");
  }
  ASSIGN_OR_RETURN(auto lock, lockStore(options.store, /*exclusive=*/true),
                   "refused, nothing removed");
  // Everything kept is known before anything is removed.
  std::set<std::string> indexes;  // names
  std::set<std::string> chunks;   // names
  size_t files = 0;
  for (const std::string& manifestPath : options.keep) {
    ASSIGN_OR_RETURN(Manifest manifest, readManifestFile(manifestPath), "refused, nothing removed");
    for (const FileEntry& entry : manifest) {
      ++files;
      // Lowercased so that a hash written in capitals matches the store's lowercase names.
      const std::string hash = text::toLowerAscii(entry.Hash);
      if (!isDigestName(hash)) continue;  // no launcher can match it: it has no index
      const std::string path = storeFilePath(options.store, store::indexPath(hash));
      auto index = readIndex(path);
      if (!index.ok()) {
        return Error("refused, nothing removed: " + manifestPath + " lists " + entry.Path +
                     ", whose index cannot be read: " + index.error().message());
      }
      if (!*index) continue;  // published without the store, or too large for an index
      indexes.insert(hash);
      for (const store::ChunkRef& chunk : (*index)->chunks) chunks.insert(chunk.digest.hex());
    }
  }

  const std::string root = storeFilePath(options.store, std::string(store::kStoreRoot));
  Sweep indexSweep, chunkSweep;
  // Indexes are swept before any chunk. Every index left is wanted, and each chunk it lists is in
  // `chunks`, so stopping part way leaves no index whose chunk was removed.
  if (!sweep(
          root + "index", isDigestName,
          [&](const std::string& name) { return indexes.count(name) != 0; }, options.dryRun,
          indexSweep, reporter)) {
    return reportedFailure();
  }
  std::error_code ec;
  for (fs::directory_iterator it(root + "chunks", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string prefix = it->path().filename().native();
    // Anything but a folder named by two lowercase hex digits is left and counted in the chunk
    // sweep.
    if (!it->is_directory(ec) || prefix.size() != 2 || !text::isLowerHex(prefix)) {
      reporter.aside({"left alone " + it->path().native() + ": not a name the store gives"});
      ++chunkSweep.left;
      continue;
    }
    const auto known = [&](const std::string& name) {
      // A chunk found in a folder other than the one its first two digits name is left alone, not
      // removed.
      return isDigestName(name) && name.starts_with(prefix);
    };
    if (!sweep(
            it->path().native(), known,
            [&](const std::string& name) { return chunks.count(name) != 0; }, options.dryRun,
            chunkSweep, reporter)) {
      return reportedFailure();
    }
  }
  // A store with no chunks folder has no chunks to sweep.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error(ErrorKind::Disk, "cannot read " + root + "chunks: " + ec.message());
  }
  // Removed files and bytes across both sweeps, for a reader that takes values; TextReporter does
  // not override this call.
  reporter.counted(
      {indexSweep.removed + chunkSweep.removed, indexSweep.bytesRemoved + chunkSweep.bytesRemoved});
  reporter.aside(
      {"store " + options.store + ": " + std::to_string(options.keep.size()) + " releases (" +
       std::to_string(files) + " files) kept " + std::to_string(indexSweep.kept) + " indexes and " +
       std::to_string(chunkSweep.kept) + " chunks; " +
       (options.dryRun ? "would remove " : "removed ") + std::to_string(indexSweep.removed) +
       " indexes and " + std::to_string(chunkSweep.removed) + " chunks (" +
       formatBytes(indexSweep.bytesRemoved + chunkSweep.bytesRemoved) + ")"});
  return OkStatus();
}

}  // namespace tovin::tools
