#include "transfer/store_download.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/ascii.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "store/codec.h"
#include "store/cutter.h"
#include "store/index.h"
#include "store/names.h"
#include "transfer/download.h"

namespace tovin {

namespace {

constexpr std::string_view kPartialPrefix = ".tovin-partial-";
constexpr size_t kPartialIdLength = 40;  // hex digits
// Scanning local files is disk and digest work: more threads than cores gain nothing.
constexpr size_t kScanThreads = 2;
constexpr size_t kReadBlock = 256 * 1024;
// A file's commit reads it back and waits for its fsync; that runs on threads of its own
// so that the request threads keep the network busy meanwhile. The queue is bounded: a
// file waiting there holds its partial download open.
constexpr size_t kCommitThreads = 4;
constexpr size_t kCommitsQueued = 2 * kStoreRequestsInFlight;
// Files without an index come whole, each a request as long as the file, on threads of
// their own beside the chunks' requests: one slow file must not hold back the files that
// could be put in place meanwhile. They take a few of the requests in flight, never all.
constexpr size_t kWholeFileThreads = 4;
constexpr size_t kChunkRequests = kStoreRequestsInFlight - kWholeFileThreads;
// What an update holds for the chunks it still lacks is bounded: files are taken in
// batches of at most this many missing chunks (about 6 MB of entries; a single file may
// bring more, up to its index's limit), and of as many partial downloads as the
// descriptors allow. An update that needs several batches scans the local files again
// for each; one of up to some 8 GiB of changed content needs one.
constexpr size_t kMissingPerBatch = 128 * 1024;
// Indexes larger than this are read one at a time: a store whose indexes all claim the
// largest size cannot make the requests in flight hold that much each.
constexpr size_t kSmallIndexBytes = 1024 * 1024;
// An index's fixed part and each chunk's entry, as store/index encodes them.
constexpr size_t kIndexHeaderBytes = 20, kIndexEntryBytes = 36;

// Room left free beyond what an update needs, besides a hundredth of it: the disk is not
// the launcher's alone.
constexpr uint64_t kRoomMargin = 1024 * 1024;

Error statusError(int status, const std::string& what) {
  char text[96];
  std::snprintf(text, sizeof text, "il server ha risposto con codice %d per ", status);
  return Error(ErrorKind::ServerStatus, text + what);
}
Error chunkMismatch(const std::string& name) {
  return Error(ErrorKind::Digest, "un blocco del file " + name + " non corrisponde al suo nome");
}
Error indexUndecodable(const std::string& name) {
  return Error(ErrorKind::Manifest, "l'indice del file " + name + " non può essere decodificato");
}
// With ENOSPC, as a write that found the disk full, so that both end the same way.
Error noRoom(const std::string& name, uint64_t needed, uint64_t available) {
  char text[96];
  std::snprintf(text, sizeof text, ": servono %llu MB, liberi %llu MB",
                static_cast<unsigned long long>((needed + 999999) / 1000000),
                static_cast<unsigned long long>(available / 1000000));
  return Error(ErrorKind::Disk, "spazio su disco insufficiente per il file " + name + text, ENOSPC);
}
bool isNoRoom(const Error& e) {
  return e.sysErrno() == ENOSPC || e.sysErrno() == EDQUOT;
}
Error contentMismatch(const std::string& name) {
  return Error(ErrorKind::Digest, "il contenuto del file " + name + " non corrisponde al manifest");
}

// A body read whole into `out`, refused once it passes `limit`: an index or a frame is
// small, and a server that sends more is not one to trust with memory. The body goes
// straight into `out`, whose capacity a caller may keep from one body to the next. A
// body that grows past `lockAbove` bytes first takes `large`, so that only one such body
// is held at a time.
Status readBounded(ResponseBody& body, size_t limit, const Error& tooLarge, std::string& out,
                   std::unique_lock<std::mutex>* large = nullptr, size_t lockAbove = 0) {
  size_t got = 0;
  out.resize(std::min(limit + 1, std::max<size_t>(64 * 1024, out.capacity())));
  for (;;) {
    if (got == out.size()) {
      if (large != nullptr && !large->owns_lock() && got >= lockAbove) large->lock();
      out.resize(std::min(limit + 1, 2 * out.size()));
    }
    Result<size_t> n = body.read(out.data() + got, out.size() - got);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
    if (got > limit) return tooLarge;
  }
  out.resize(got);
  return OkStatus();
}

// A 404 says what the engine needs to know; its small body is read to the end all the
// same, because a body left unread makes the client drop its connection, which by then
// may already carry another request's response.
void drainRefusal(ResponseBody& body) {
  char sink[4096];
  for (size_t got = 0; got < 64 * 1024;) {
    Result<size_t> n = body.read(sink, sizeof sink);
    if (!n.ok() || *n == 0) return;
    got += *n;
  }
}

// The frame and the plain bytes of the chunk a request thread is on, kept from chunk to
// chunk: buffers made afresh for every chunk cost page faults, and copies as they grow,
// that together came to more than the chunk's own digest. Each is at most a frame's or a
// chunk's largest size.
struct ChunkBuffers {
  std::string frame, plain;
};
ChunkBuffers& chunkBuffers() {
  thread_local ChunkBuffers buffers;
  return buffers;
}

Status writeAt(int fd, const std::string& path, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return OkStatus();
}

// Reads exactly `size` bytes at `offset`; fewer means the file is shorter.
Result<size_t> readAt(int fd, const std::string& path, char* out, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Which ranges of a file were ever written, asked in increasing order: the holes of a
// sparse file read as zeros, and reading them back would cost as much as the length an
// index claimed, not as what was received. A file system that cannot tell holes holds
// data everywhere.
class WrittenRanges {
 public:
  explicit WrittenRanges(int fd) : fd_(fd) {}

  bool holds(uint64_t begin, uint64_t end) {
    if (begin < dataBegin_ || begin >= dataEnd_) {
      if (begin < nextData_) return false;
      const off_t data = ::lseek(fd_, static_cast<off_t>(begin), SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) {
          nextData_ = UINT64_MAX;  // nothing written from here on
          return false;
        }
        dataBegin_ = 0;
        dataEnd_ = UINT64_MAX;
      } else if (static_cast<uint64_t>(data) > begin) {
        nextData_ = static_cast<uint64_t>(data);
        return false;
      } else {
        const off_t hole = ::lseek(fd_, static_cast<off_t>(begin), SEEK_HOLE);
        dataBegin_ = begin;
        dataEnd_ = hole < 0 ? UINT64_MAX : static_cast<uint64_t>(hole);
      }
    }
    return end <= dataEnd_;
  }

 private:
  int fd_;
  uint64_t dataBegin_ = 0, dataEnd_ = 0;  // a range known to be written
  uint64_t nextData_ = 0;                 // before it, nothing was
};

// One file on its way: how long it is, how many of its chunks are still missing, and its
// partial download, locked while this run uses it.
struct FileWork {
  size_t index = 0;
  const StoreFile* file = nullptr;
  std::string name;  // the last element of its URL, as messages name files
  uint64_t length = 0;
  size_t missing = 0;
  std::string partialPath;
  UniqueFd partial;
  bool done = false;
  // Entries listed earlier for the same local file: done with it. The file comes as
  // the last entry gives it, as fetching the entries in turn would leave it.
  std::vector<size_t> earlier;
  bool later = false;  // another entry, listed after it, brings this file
};

// A chunk some file still lacks, and where it goes: one entry per place, so that a chunk
// wanted twice is fetched once and written twice.
struct Wanted {
  Digest digest;
  uint64_t offset;
  uint32_t size;
  uint32_t work;  // the FileWork's index
};

bool byDigest(const Wanted& a, const Wanted& b) {
  return std::tie(a.digest.bytes, a.work, a.offset) < std::tie(b.digest.bytes, b.work, b.offset);
}

// The process's umask, read where it can be without changing it: umask() sets it, for a
// moment, for every thread that creates a file meanwhile.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

class Engine {
 public:
  Engine(const UpdateServer& server, const std::vector<std::string>& seeds,
         const std::vector<StoreFile>& files, const std::function<void(size_t)>& fileDone,
         std::stop_token outer, CommitGate* gate)
      : gate_(gate),
        server_(server),
        seeds_(seeds),
        files_(files),
        fileDone_(fileDone),
        forward_(outer, [this] { stop_.request_stop(); }) {}

  Status run() {
    // Indexes and tables of megabytes are made and dropped on many threads. Left to
    // itself the allocator raises the size it maps for, and each thread's arena then keeps
    // what it freed: the memory would grow with the number of indexes, not with the one
    // held at a time. Fixed, every such block goes back to the system when freed.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    for (size_t t = 0; t < kCommitThreads; ++t) committers_.emplace_back([this] { commitLoop(); });
    for (size_t t = 0; t < kWholeFileThreads; ++t) {
      wholeFetchers_.emplace_back([this] { wholeFileLoop(); });
    }
    Status fetched = fetchAll();
    {
      std::lock_guard lock(wholeMutex_);
      wholeClosed_ = true;
    }
    wholeWake_.notify_all();
    wholeFetchers_.clear();  // joins them, once every whole file has come or failed
    {
      std::lock_guard lock(commitMutex_);
      commitsClosed_ = true;
    }
    commitWake_.notify_all();
    committers_.clear();  // joins them, once every queued commit has run
    if (savedLimit_) ::setrlimit(RLIMIT_NOFILE, &*savedLimit_);
    if (!fetched.ok() || failed()) {
      Status result = fetched.ok() ? outcome() : fetched;
      // A full disk stays full while partial downloads hold it: they go, and the next
      // start fetches their chunks again.
      if (isNoRoom(result.error())) {
        for (FileWork& w : works_) {
          if (w.done || !w.partial) continue;
          ::unlink(w.partialPath.c_str());
          w.partial.reset();
        }
      }
      return result;
    }
    for (const FileWork& w : works_) {
      if (!w.done) return Error("il file " + w.name + " non è stato completato");
    }
    return OkStatus();
  }

 private:
  Status fetchAll() {
    works_.resize(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
      works_[i].index = i;
      works_[i].file = &files_[i];
      works_[i].name = lastElement(server_.urlOf(files_[i].remotePath));
    }
    std::map<std::string_view, size_t> lastOf;
    for (size_t i = 0; i < files_.size(); ++i) lastOf[files_[i].localPath] = i;
    for (size_t i = 0; i < files_.size(); ++i) {
      const size_t last = lastOf[files_[i].localPath];
      if (last == i) continue;
      works_[i].later = true;
      works_[last].earlier.push_back(i);
    }
    const size_t openBudget = partialDescriptorBudget();
    for (size_t next = 0, batch = 0; next < files_.size(); ++batch) {
      // Each file's first requests, until the batch is as large as it may grow.
      next = runJobs(
          next, files_.size(), kChunkRequests, [this](size_t i) { return startFile(works_[i]); },
          [&] {
            std::lock_guard lock(mutex_);
            return wanted_.size() >= kMissingPerBatch || incompleteFiles_ >= openBudget;
          });
      if (failed()) break;
      if (Status s = fetchMissing(batch == 0); !s.ok()) return s;
    }
    return outcome();
  }

  // The chunks of this batch's files that nobody has: first from the local files, then
  // from the store.
  Status fetchMissing(bool firstBatch) {
    std::optional<Error> undecodable;
    {
      std::lock_guard lock(mutex_);
      if (wanted_.empty()) return OkStatus();
      std::sort(wanted_.begin(), wanted_.end(), byDigest);
      taken_.assign(wanted_.size(), false);
      untaken_ = 0;
      for (size_t i = 0; i < wanted_.size(); ++i) {
        const bool first = i == 0 || wanted_[i].digest != wanted_[i - 1].digest;
        // A name stands for one content, of one size: an index that gives it another
        // would have its file cut or lengthened by bytes no digest covers.
        if (!first && wanted_[i].size != wanted_[i - 1].size) {
          undecodable = indexUndecodable(works_[wanted_[i].work].name);
          break;
        }
        untaken_ += first;
      }
    }
    if (undecodable) {
      fail(*undecodable);
      return *undecodable;
    }
    const std::vector<std::string> sources = localSources(firstBatch);
    runJobs(0, sources.size(), kScanThreads, [&](size_t i) { return scan(sources[i]); });
    if (failed()) return outcome();
    const std::vector<uint32_t> order = fetchOrder();
    runJobs(0, order.size(), kChunkRequests, [&](size_t i) { return fetchChunk(order[i]); });
    if (failed()) return outcome();
    std::lock_guard lock(mutex_);
    wanted_ = {};
    taken_ = {};
    return OkStatus();
  }

  // How many partial downloads may wait for chunks at once: what the descriptors allow
  // beside the connections, the commits and the scans. The soft limit is raised to the hard one
  // for the update and put back afterwards, so the program the launcher starts gets the
  // limit it would have had.
  size_t partialDescriptorBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      savedLimit_ = limit;
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
      if (limit.rlim_cur > savedLimit_->rlim_cur && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        limit.rlim_cur = savedLimit_->rlim_cur;
      }
    } else {
      limit.rlim_cur = 1024;
    }
    const size_t reserve =
        256 + 2 * kStoreRequestsInFlight + kCommitsQueued + kScanThreads + 2 * kWholeFileThreads;
    const size_t usable = static_cast<size_t>(limit.rlim_cur);
    return usable > reserve + 16 ? usable - reserve : 16;
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return firstError_.has_value() || stop_.stop_requested();
  }
  Status outcome() {
    std::lock_guard lock(mutex_);
    if (firstError_) return *firstError_;
    if (stop_.stop_requested()) return Error(ErrorKind::Stopped, "request stopped");
    return OkStatus();
  }
  void fail(const Error& e) {
    {
      std::lock_guard lock(mutex_);
      if (!firstError_ && !stop_.stop_requested()) firstError_ = e;
    }
    stop_.request_stop();
  }

  // Runs job(i) for i from `begin` on up to `threads` threads, until `end`, a failure,
  // or `full` says no more may start; returns the first i not started.
  size_t runJobs(size_t begin, size_t end, size_t threads, const std::function<Status(size_t)>& job,
                 const std::function<bool()>& full = {}) {
    std::mutex nextMutex;
    size_t next = begin;
    auto worker = [&] {
      for (;;) {
        size_t i;
        {
          std::lock_guard lock(nextMutex);
          if (next == end || stop_.stop_requested() || (full && full())) return;
          i = next++;
        }
        if (Status s = job(i); !s.ok()) fail(s.error());
      }
    };
    {
      std::vector<std::jthread> pool;
      for (size_t t = 0; t < std::min(threads, end - begin); ++t) pool.emplace_back(worker);
    }
    return next;
  }

  // ---- Each file's first requests ----------------------------------------------------

  Status startFile(FileWork& w) {
    if (w.later) return OkStatus();
    const StoreFile& f = *w.file;
    std::optional<Digest> digest = Digest::fromHex(f.hash);
    // A Hash that names no content can never verify; the whole-file path says so in the
    // usual words.
    if (!digest) return queueWholeFile(w);
    if (Status made = lasting([&] { return makeDirs(parentDir(f.localPath), 0755); }); !made.ok()) {
      return made;
    }
    w.partialPath = partialPathOf(f.localPath, f.hash);

    // A file the store holds as one chunk has the file's own digest as the chunk's name:
    // one request, as for a small file fetched whole. A large old copy or a partial
    // download says the file is several chunks, and its index comes first.
    struct stat st;
    const bool likelyLarge =
        (::stat(f.localPath.c_str(), &st) == 0 && st.st_size > off_t(store::kMaxChunk)) ||
        ::stat(w.partialPath.c_str(), &st) == 0;
    if (!likelyLarge) {
      Result<bool> single = fetchSingleChunk(w, *digest);
      if (!single.ok()) return single.error();
      if (*single) return OkStatus();
    }
    return fetchIndex(w);
  }

  Status queueWholeFile(FileWork& w) {
    {
      std::lock_guard lock(wholeMutex_);
      wholeQueue_.push_back(&w);
    }
    wholeWake_.notify_one();
    return OkStatus();
  }

  // Runs until the queue is closed and empty; after a stop or a failure what is queued
  // is dropped.
  void wholeFileLoop() {
    for (;;) {
      FileWork* w;
      {
        std::unique_lock lock(wholeMutex_);
        wholeWake_.wait(lock, [&] { return !wholeQueue_.empty() || wholeClosed_; });
        if (wholeQueue_.empty()) return;
        w = wholeQueue_.front();
        wholeQueue_.pop_front();
      }
      if (stop_.stop_requested()) continue;
      if (Status s = wholeFile(*w); !s.ok()) fail(s.error());
    }
  }

  Status wholeFile(FileWork& w) {
    const StoreFile& f = *w.file;
    if (Status s =
            downloadFile(server_, f.localPath, f.remotePath, f.hash, stop_.get_token(), gate_);
        !s.ok()) {
      return s;
    }
    markDone(w);
    return OkStatus();
  }

  // True when the file came as one chunk; false when the store has no such chunk.
  Result<bool> fetchSingleChunk(FileWork& w, const Digest& digest) {
    Result<Response> r =
        server_.client.get(server_.urlOf(store::chunkPath(digest)), stop_.get_token());
    if (!r.ok()) return r.error();
    if (r->status == 404) {
      drainRefusal(*r->body);
      return false;
    }
    if (r->status != 200) return statusError(r->status, "un blocco del file " + w.name);
    std::string& frame = chunkBuffers().frame;
    if (Status s = readBounded(*r->body, store::maxFrameSize(store::kMaxChunkSize),
                               chunkMismatch(w.name), frame);
        !s.ok()) {
      return s.error();
    }
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size == 0 ||
        size > store::kMaxChunkSize) {
      return chunkMismatch(w.name);
    }
    const store::ChunkRef ref{digest, static_cast<uint32_t>(size)};
    std::string& plain = chunkBuffers().plain;
    if (Status s = store::decompressChunk(frame, ref, plain); !s.ok()) return chunkMismatch(w.name);
    w.length = size;
    if (Status s = openPartial(w); !s.ok()) return s.error();
    if (Status s = writeAt(w.partial.get(), w.partialPath, plain, 0); !s.ok()) return s.error();
    if (::ftruncate(w.partial.get(), static_cast<off_t>(size)) != 0) {
      return systemError("truncate", w.partialPath, errno);
    }
    queueCommit(w);
    return true;
  }

  Status fetchIndex(FileWork& w) {
    const StoreFile& f = *w.file;
    Result<Response> r =
        server_.client.get(server_.urlOf(store::indexPath(f.hash)), stop_.get_token());
    if (!r.ok()) return r.error();
    if (r->status == 404) {
      drainRefusal(*r->body);
      r->body.reset();
      return queueWholeFile(w);
    }
    if (r->status != 200) return statusError(r->status, "l'indice del file " + w.name);
    std::string bytes;
    std::unique_lock<std::mutex> large(largeIndex_, std::defer_lock);
    Status read = readBounded(*r->body, store::kMaxIndexBytes, indexUndecodable(w.name), bytes,
                              &large, kSmallIndexBytes);
    r->body.reset();
    if (!read.ok()) return read;
    // An index that would pass its batch's bound is not decoded yet: its chunks, and those
    // it lacks, would be held for nothing meanwhile (see takeStock).
    if (bytes.size() >= kIndexHeaderBytes) {
      const size_t claimed = (bytes.size() - kIndexHeaderBytes) / kIndexEntryBytes;
      std::lock_guard lock(mutex_);
      if (!wanted_.empty() && wanted_.size() + claimed > kMissingPerBatch) {
        deferred_.push_back(w.index);
        return OkStatus();
      }
    }
    Result<store::FileIndex> decoded = store::decodeIndex(bytes);
    if (!decoded.ok()) return indexUndecodable(w.name);
    bytes = {};
    if (Status s = openPartial(w); !s.ok()) return s;
    return takeStock(w, *decoded);
  }

  // The partial download of an earlier run (whatever of it verifies stays; the rest is
  // wanted), when it is a file of this user's and nothing else leads to it. Anything else
  // at its name (a link to a file elsewhere, a folder, a FIFO, another user's file) is
  // removed, which never touches what it led to, and the download begins afresh.
  Status openPartial(FileWork& w) {
    const char* path = w.partialPath.c_str();
    UniqueFd fd(::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid()) {
      fd.reset();
      std::error_code ec;
      std::filesystem::remove_all(w.partialPath, ec);
      if (ec) return systemError("remove", w.partialPath, ec.value());
      fd = UniqueFd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return systemError("open", w.partialPath, errno);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return systemError("flock", w.partialPath, errno);
    }
    w.partial = std::move(fd);
    return OkStatus();
  }

  Status takeStock(FileWork& w, const store::FileIndex& index) {
    struct stat st;
    if (::fstat(w.partial.get(), &st) != 0) return systemError("stat", w.partialPath, errno);
    w.length = index.length;
    std::vector<Wanted> missing;
    uint64_t offset = 0, need = 0;
    std::string block;
    const uint32_t work = static_cast<uint32_t>(w.index);
    WrittenRanges written(w.partial.get());
    for (const store::ChunkRef& chunk : index.chunks) {
      const uint64_t at = offset;
      offset += chunk.size;
      bool have = false;
      if (offset <= static_cast<uint64_t>(st.st_size) && !stop_.stop_requested() &&
          written.holds(at, offset)) {
        block.resize(chunk.size);
        Result<size_t> n = readAt(w.partial.get(), w.partialPath, block.data(), block.size(), at);
        if (!n.ok()) return n.error();
        Result<Digest> d = sha256Of(block);
        have = *n == block.size() && d.ok() && *d == chunk.digest;
      }
      if (!have) {
        missing.push_back({chunk.digest, at, chunk.size, work});
        need += chunk.size;
      }
    }
    // Never lengthened to what the index claims: the file holds only what was written.
    if (static_cast<uint64_t>(st.st_size) > w.length &&
        ::ftruncate(w.partial.get(), static_cast<off_t>(w.length)) != 0) {
      return systemError("truncate", w.partialPath, errno);
    }
    // The room the file still needs, beside what the other files on their way still need
    // and a margin: an index claims a length nothing has verified yet, and a few bytes of
    // it could otherwise fill the disk.
    struct statvfs fs;
    const uint64_t available = ::fstatvfs(w.partial.get(), &fs) == 0
                                   ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize
                                   : UINT64_MAX;  // the writes will tell
    {
      std::lock_guard lock(mutex_);
      // A batch holds at most kMissingPerBatch missing chunks, whatever the indexes of its
      // files in flight claim; only a file alone in its batch may bring more.
      if (!wanted_.empty() && wanted_.size() + missing.size() > kMissingPerBatch) {
        deferred_.push_back(w.index);
        w.partial.reset();
        return OkStatus();
      }
      const uint64_t wanted = pendingBytes_ + need;
      if (wanted + kRoomMargin + wanted / 100 > available) {
        return noRoom(w.name, wanted, available);
      }
      pendingBytes_ = wanted;
      w.missing = missing.size();
      if (!missing.empty()) ++incompleteFiles_;
      wanted_.insert(wanted_.end(), missing.begin(), missing.end());
    }
    if (missing.empty()) queueCommit(w);
    return OkStatus();
  }

  // ---- Chunks already on disk --------------------------------------------------------

  // The old copies first, then the files found current. Only these: a file of the
  // install whose content no entry vouches for may be the player's own, and which of its
  // chunks an index lists would show by the requests whether a guess at it is right. An
  // old copy feeds every file of the update, not only its own: the server could list the
  // same chunks in that file's index anyway. In the first batch a file this run has
  // already brought into place holds only what was fetched for it: reading it back would
  // find nothing that is not on its way. In later ones it may hold what a file of this
  // batch wants.
  std::vector<std::string> localSources(bool firstBatch) {
    std::vector<std::string> sources;
    std::set<std::pair<dev_t, ino_t>> seen;
    auto identity = [](const std::string& path) -> std::optional<std::pair<dev_t, ino_t>> {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return std::nullopt;
      }
      return std::pair{st.st_dev, st.st_ino};
    };
    auto add = [&](const std::string& path) {
      auto id = identity(path);
      if (id && seen.insert(*id).second) sources.push_back(path);
    };
    if (firstBatch) {
      std::lock_guard lock(doneMutex_);
      for (const FileWork& w : works_) {
        if (!w.done) continue;
        if (auto id = identity(w.file->localPath)) seen.insert(*id);
      }
    }
    for (const StoreFile& f : files_) add(f.localPath);
    for (const std::string& seed : seeds_) add(seed);
    return sources;
  }

  // The entries that want `digest`, unless another thread already took them: they are
  // then this caller's to fill.
  std::pair<size_t, size_t> take(const Digest& digest) {
    std::lock_guard lock(mutex_);
    auto [first, last] = std::equal_range(
        wanted_.begin(), wanted_.end(), Wanted{digest, 0, 0, 0},
        [](const Wanted& a, const Wanted& b) { return a.digest.bytes < b.digest.bytes; });
    if (first == last || taken_[first - wanted_.begin()]) return {0, 0};
    taken_[first - wanted_.begin()] = true;
    --untaken_;
    return {first - wanted_.begin(), last - wanted_.begin()};
  }

  // Reads `path` for wanted chunks, until every chunk of the batch has been found.
  Status scan(const std::string& path) {
    if (untaken_ == 0) return OkStatus();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return OkStatus();  // a file gone or unreadable holds nothing for us
    const Error enough("enough");
    std::optional<Error> writeFailed;
    Status scanned = store::forEachChunk(fd.get(), path, [&](std::string_view chunk) -> Status {
      if (stop_.stop_requested() || untaken_ == 0) return enough;
      Result<Digest> d = sha256Of(chunk);
      if (!d.ok()) return d.error();
      const auto [first, last] = take(*d);
      if (Status s = place(first, last, chunk); !s.ok()) {
        writeFailed = s.error();
        return s;
      }
      return OkStatus();
    });
    if (writeFailed) return *writeFailed;
    // A local file that cannot be read to its end is only a source fewer.
    (void)scanned;
    return OkStatus();
  }

  // Verified bytes of one chunk into every place that wants them: wanted_[first, last).
  // The entries are only read here; the table changes only between the phases.
  Status place(size_t first, size_t last, std::string_view plain) {
    for (size_t i = first; i < last; ++i) {
      const Wanted& want = wanted_[i];
      FileWork& work = works_[want.work];
      // Bytes verified under this name, of a size the file's index does not give it (an
      // earlier batch's chunk, or a local file's).
      if (want.size != plain.size()) return indexUndecodable(work.name);
      if (Status s = writeAt(work.partial.get(), work.partialPath, plain, want.offset); !s.ok()) {
        return s;
      }
      bool complete;
      {
        std::lock_guard lock(mutex_);
        pendingBytes_ -= std::min<uint64_t>(pendingBytes_, plain.size());
        complete = --work.missing == 0;
        if (complete) --incompleteFiles_;
      }
      if (complete) queueCommit(work);
    }
    return OkStatus();
  }

  // ---- The chunks nobody has -----------------------------------------------------------

  // Each missing chunk once, for the first place that wants it, in the order of the files
  // and of their chunks: a partial download fills from its start as a whole-file download
  // does, its blocks laid out on disk in order for the commit to read back.
  std::vector<uint32_t> fetchOrder() {
    std::vector<uint32_t> order;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < wanted_.size(); ++i) {
      if (taken_[i]) continue;
      if (i > 0 && wanted_[i].digest == wanted_[i - 1].digest) continue;
      order.push_back(static_cast<uint32_t>(i));
    }
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::pair(wanted_[a].work, wanted_[a].offset) <
             std::pair(wanted_[b].work, wanted_[b].offset);
    });
    return order;
  }

  Status fetchChunk(uint32_t entry) {
    const Wanted& want = wanted_[entry];
    const store::ChunkRef ref{want.digest, want.size};
    const std::string& name = works_[want.work].name;
    Result<Response> r =
        server_.client.get(server_.urlOf(store::chunkPath(ref.digest)), stop_.get_token());
    if (!r.ok()) return r.error();
    if (r->status != 200) return statusError(r->status, "un blocco del file " + name);
    ChunkBuffers& buffers = chunkBuffers();
    Status read =
        readBounded(*r->body, store::maxFrameSize(ref.size), chunkMismatch(name), buffers.frame);
    r->body.reset();
    if (!read.ok()) return read;
    if (Status s = store::decompressChunk(buffers.frame, ref, buffers.plain); !s.ok()) {
      return chunkMismatch(name);
    }
    const auto [first, last] = take(ref.digest);
    return place(first, last, buffers.plain);
  }

  // ---- The end of every file: the same commit as downloadFile's ------------------------

  void queueCommit(FileWork& w) {
    std::unique_lock lock(commitMutex_);
    commitRoom_.wait(lock, [&] { return commitQueue_.size() < kCommitsQueued; });
    commitQueue_.push_back(&w);
    commitWake_.notify_one();
  }

  // Runs until the queue is closed and empty. After a stop or a failure what is queued
  // stays a partial download, verified chunk by chunk, for the next start.
  void commitLoop() {
    for (;;) {
      FileWork* w;
      {
        std::unique_lock lock(commitMutex_);
        commitWake_.wait(lock, [&] { return !commitQueue_.empty() || commitsClosed_; });
        if (commitQueue_.empty()) return;
        w = commitQueue_.front();
        commitQueue_.pop_front();
        commitRoom_.notify_one();
      }
      if (stop_.stop_requested()) continue;
      if (Status s = commit(*w); !s.ok()) fail(s.error());
    }
  }

  Status commit(FileWork& w) {
    const StoreFile& f = *w.file;
    // The whole file, from its first byte to its end, whatever the chunks' places said:
    // only a file of the length and digest the manifest gives is put in place.
    struct stat st;
    if (::fstat(w.partial.get(), &st) != 0) return systemError("stat", w.partialPath, errno);
    Sha256 sha;
    std::unique_ptr<char[]> block(new char[kReadBlock]);
    uint64_t offset = 0;
    for (;;) {
      Result<size_t> n = readAt(w.partial.get(), w.partialPath, block.get(), kReadBlock, offset);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      sha.update(block.get(), *n);
      offset += *n;
    }
    Result<std::string> digest = sha.finishHex();
    if (!digest.ok()) return digest.error();
    if (static_cast<uint64_t>(st.st_size) != w.length || offset != w.length ||
        !text::equalIgnoringAsciiCase(*digest, f.hash)) {
      // Every chunk matched its name, so the index itself was wrong: nothing here is worth
      // keeping for this file.
      ::unlink(w.partialPath.c_str());
      return contentMismatch(w.name);
    }
    while (::fsync(w.partial.get()) != 0) {
      if (errno != EINTR) return systemError("fsync", w.partialPath, errno);
    }
    // As downloadFile: the old file's permission bits, with owner read added (the next
    // start's check must read it); a new file's, 0666 less the umask.
    struct stat existing;
    const mode_t mode = ::stat(f.localPath.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                            ? (existing.st_mode & 0777) | S_IRUSR
                            : newFileMode_;
    if (::fchmod(w.partial.get(), mode) != 0) return systemError("chmod", w.partialPath, errno);
    Status renamed = lasting([&]() -> Status {
      if (::rename(w.partialPath.c_str(), f.localPath.c_str()) != 0) {
        return systemError("rename", w.partialPath + " " + f.localPath, errno);
      }
      return OkStatus();
    });
    if (!renamed.ok()) return renamed;
    w.partial.close();
    markDone(w);
    return OkStatus();
  }

  // A step that lasts, taken only while the gate is open.
  template <class Step>
  Status lasting(Step&& step) {
    if (gate_ == nullptr) return step();
    Status result = Error(ErrorKind::Stopped, "request stopped");
    gate_->pass([&] { result = step(); });
    return result;
  }

  void markDone(FileWork& w) {
    std::lock_guard lock(doneMutex_);
    for (size_t i : w.earlier) {
      works_[i].done = true;
      if (fileDone_) fileDone_(i);
    }
    w.done = true;
    if (fileDone_) fileDone_(w.index);
  }

  CommitGate* gate_;
  const mode_t newFileMode_ = 0666 & ~currentUmask();
  const UpdateServer& server_;
  const std::vector<std::string>& seeds_;
  const std::vector<StoreFile>& files_;
  const std::function<void(size_t)>& fileDone_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;

  // Guards wanted_'s growth, taken_, firstError_, each file's missing, pendingBytes_ and
  // deferred_.
  std::mutex mutex_;
  std::vector<FileWork> works_;
  // The batch's missing chunks, sorted by digest once its files' indexes are in; only
  // read while chunks are placed.
  std::vector<Wanted> wanted_;
  std::vector<bool> taken_;          // per entry, set on the first of each digest's entries
  std::atomic<size_t> untaken_ = 0;  // digests of the batch no one has taken yet
  // Files whose partial download is open and still lacks chunks; those complete wait
  // only for a commit, whose queue is bounded.
  size_t incompleteFiles_ = 0;
  uint64_t pendingBytes_ = 0;     // what the files on their way still need on disk
  std::vector<size_t> deferred_;  // files for the next batch: this one had no room for them
  std::mutex largeIndex_;         // held while an index larger than kSmallIndexBytes is read
  std::optional<rlimit> savedLimit_;
  std::optional<Error> firstError_;
  std::mutex doneMutex_;  // one fileDone at a time

  std::mutex commitMutex_;  // guards commitQueue_ and commitsClosed_
  std::condition_variable commitWake_, commitRoom_;
  std::deque<FileWork*> commitQueue_;
  bool commitsClosed_ = false;
  std::mutex wholeMutex_;  // guards wholeQueue_ and wholeClosed_
  std::condition_variable wholeWake_;
  std::deque<FileWork*> wholeQueue_;
  bool wholeClosed_ = false;

  // The last members: joined before the rest goes.
  std::vector<std::jthread> wholeFetchers_;
  std::vector<std::jthread> committers_;
};

}  // namespace

std::string partialPathOf(const std::string& localPath, std::string_view hash) {
  std::string key = lastElement(localPath) + "\n" + text::toLowerAscii(hash);
  Result<Digest> d = sha256Of(key);
  std::string id =
      d.ok() ? d->hex().substr(0, kPartialIdLength) : std::string(kPartialIdLength, '0');
  return joinPath({parentDir(localPath), std::string(kPartialPrefix) + id});
}

bool isPartialName(std::string_view name) {
  if (name.size() != kPartialPrefix.size() + kPartialIdLength ||
      !name.starts_with(kPartialPrefix)) {
    return false;
  }
  return name.substr(kPartialPrefix.size()).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

Status downloadFromStore(const UpdateServer& server, const std::vector<std::string>& seeds,
                         const std::vector<StoreFile>& files,
                         const std::function<void(size_t)>& fileDone, std::stop_token stop,
                         CommitGate* gate) {
  Engine engine(server, seeds, files, fileDone, std::move(stop), gate);
  return engine.run();
}

}  // namespace tovin
