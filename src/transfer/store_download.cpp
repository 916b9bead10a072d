#include "transfer/store_download.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "net/gzip_body.h"
#include "net/http_client.h"
#include "store/codec.h"
#include "store/cutter.h"
#include "store/index.h"
#include "store/names.h"
#include "sys/parallel.h"
#include "transfer/commit.h"
#include "transfer/download.h"
#include "transfer/store_plan.h"

namespace tovin {

namespace {

constexpr std::string_view kPartialPrefix = ".tovin-partial-";
constexpr size_t kPartialIdLength = 40;  // hex digits
constexpr size_t kReadBlock = 256 * 1024;
// Files without an index come whole, each a request as long as the file, on the pool beside
// the chunks' requests: one slow file must not hold back the files that could be put in
// place meanwhile. They take a few of the pool's workers, never all.
constexpr size_t kWholeFileSlots = 2;
// What an update holds for the chunks it still lacks is bounded: at most this many places
// wait for fetched chunks at once (some 6 MB of entries; a single file may bring more, up
// to its index's limit, but only alone).
constexpr size_t kMaxWaitingPlaces = 128 * 1024;
// Indexes larger than this are received one at a time: a store whose indexes all claim
// the largest size cannot make the requests in flight hold that much each.
constexpr size_t kSmallIndexBytes = 1024 * 1024;
// An index's fixed part and each chunk's entry, as store/index encodes them.
constexpr size_t kIndexHeaderBytes = 20, kIndexEntryBytes = 36;
// A refusal's body is taken up to this much, so that its connection serves the next
// request; a longer one ends the request.
constexpr size_t kDrainLimit = 64 * 1024;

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

// A response body held whole, for the gzip reader to inflate.
class HeldBody : public ResponseBody {
 public:
  explicit HeldBody(std::string_view bytes) : rest_(bytes) {}
  Result<size_t> read(char* buffer, size_t size) override {
    const size_t n = std::min(size, rest_.size());
    std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// A body sent with Content-Encoding gzip, inflated into `out` up to `limit` bytes.
Status inflateInto(std::string_view raw, size_t limit, const Error& tooLarge, std::string& out) {
  std::unique_ptr<ResponseBody> body = gunzipBody(std::make_unique<HeldBody>(raw));
  out.clear();
  char block[64 * 1024];
  for (;;) {
    Result<size_t> n = body->read(block, sizeof block);
    if (!n.ok()) return n.error();
    if (*n == 0) return OkStatus();
    if (out.size() + *n > limit) return tooLarge;
    out.append(block, *n);
  }
}

// What a request asks for.
enum class Ask { Probe, Index, Chunk };

// One file of the update, as the engine follows it.
struct FileWork {
  const StoreFile* file = nullptr;
  std::string name;  // the last element of its URL, as messages name files
  std::string partialPath;
  size_t bringer = 0;           // the entry that brings this file (itself, or a later one)
  std::vector<size_t> earlier;  // entries done when this one is
  uint64_t length = 0;
  size_t toWrite = 0;        // chunks still to be written into its partial download
  bool partialMade = false;  // this run wrote or kept its partial download
  bool done = false;
};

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
        slots_(kStoreRequestsInFlight),
        forward_(outer, [this] { stop_.request_stop(); }),
        wake_(stop_.get_token(), [this] {
          std::lock_guard lock(mutex_);
          ready_.notify_all();
        }) {}

  Status run() {
    works_.resize(files_.size());
    std::vector<std::string> targets;
    for (const StoreFile& f : files_) targets.push_back(f.localPath);
    const std::vector<size_t> bringers = bringersOf(targets);
    for (size_t i = 0; i < files_.size(); ++i) {
      FileWork& w = works_[i];
      w.file = &files_[i];
      w.name = lastElement(server_.urlOf(files_[i].remotePath));
      w.partialPath = partialPathOf(files_[i].localPath, files_[i].hash);
      w.bringer = bringers[i];
      if (w.bringer != i) works_[w.bringer].earlier.push_back(i);
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].sink = std::make_shared<RequestSink>(*this, i);
      freeSlots_.push_back(kStoreRequestsInFlight - 1 - i);
    }
    for (size_t i = 0; i < files_.size(); ++i) {
      if (works_[i].bringer != i) continue;
      ++remaining_;
      firstRequest(i);
    }
    sources_ = localSources();
    scansLeft_ = sources_.size();
    for (size_t s = 0; s < sources_.size(); ++s) tasks_.push_back({Task::Scan, s});
    if (scansLeft_ == 0) planner_.emplace(std::vector<LocalChunk>{}, 0, kMaxWaitingPlaces);
    scanned_.resize(sources_.size());

    const size_t workers = std::clamp<size_t>(usableCores(), 3, 4);
    forEachIndex(workers, workers, [this](size_t, size_t) { workLoop(); });

    Status result = outcome();
    if (result.ok()) {
      for (const FileWork& w : works_) {
        if (!w.done) return Error("il file " + w.name + " non è stato completato");
      }
      return result;
    }
    // A full disk stays full while partial downloads hold it: they go, and the next start
    // fetches their chunks again.
    if (isNoRoom(result.error())) {
      for (FileWork& w : works_) {
        if (!w.done && w.partialMade) ::unlink(w.partialPath.c_str());
      }
    }
    return result;
  }

 private:
  // ---- Requests: a counter of them in flight on the client's completion interface ------

  struct Request {
    Ask ask;
    size_t file;   // Probe, Index
    size_t fetch;  // Chunk
  };

  class RequestSink : public HttpClient::Sink {
   public:
    RequestSink(Engine& engine, size_t slot) : engine_(engine), slot_(slot) {}
    void onHeaders(int status, const HttpClient::Headers& headers) override {
      engine_.onHeaders(slot_, status, headers);
    }
    bool onData(const char* data, size_t size) override {
      return engine_.onData(slot_, data, size);
    }
    void onEnd(Status end) override { engine_.onEnd(slot_, std::move(end)); }

   private:
    Engine& engine_;
    size_t slot_;
  };

  // A request in flight. Between its start and its end the I/O thread alone touches the
  // response fields; the flags are under mutex_.
  struct Slot {
    std::shared_ptr<RequestSink> sink;
    Request request{};
    size_t limit = 0;
    // The response.
    int status = 0;
    bool gzip = false;
    bool tooLarge = false;
    size_t drained = 0;
    std::string body;  // kept from request to request, up to a frame's size
    Status end = OkStatus();
    // Under mutex_.
    bool large = false;  // holds the one large index allowed at a time
    bool waitsForLarge = false;
    bool started = false, ended = false, cancelWanted = false, resumeWanted = false;
    std::shared_ptr<HttpClient::Transfer> transfer;
  };

  void onHeaders(size_t slot, int status, const HttpClient::Headers& headers) {
    Slot& s = slots_[slot];
    s.status = status;
    for (const auto& [field, value] : headers) {
      if (text::equalIgnoringAsciiCase(field, "Content-Encoding") &&
          text::equalIgnoringAsciiCase(value, "gzip")) {
        s.gzip = true;
      }
    }
  }

  // On the I/O thread: bytes are only kept, or refused.
  bool onData(size_t slot, const char* data, size_t size) {
    Slot& s = slots_[slot];
    if (s.status != 200) {
      s.drained += size;
      if (s.drained <= kDrainLimit) return true;
      askCancel(slot);
      return false;
    }
    if (s.tooLarge) return false;
    const size_t rawLimit = s.gzip ? s.limit + s.limit / 64 + 1024 : s.limit;
    if (s.body.size() + size > rawLimit) {
      s.tooLarge = true;
      askCancel(slot);
      return false;
    }
    if (s.request.ask == Ask::Index && s.body.size() + size > kSmallIndexBytes) {
      std::lock_guard lock(mutex_);
      if (!s.large) {
        if (largeHeld_) {
          s.waitsForLarge = true;
          largeWaiters_.push_back(slot);
          return false;
        }
        largeHeld_ = true;
        s.large = true;
      }
    }
    s.body.append(data, size);
    return true;
  }

  void onEnd(size_t slot, Status end) {
    Slot& s = slots_[slot];
    s.end = std::move(end);
    std::lock_guard lock(mutex_);
    s.ended = true;
    if (s.started) push({Task::Ended, slot});
  }

  void askCancel(size_t slot) {
    std::lock_guard lock(mutex_);
    push({Task::Cancel, slot});
  }

  // Starts requests while slots are free and requests wait: each file's first request
  // (its content as one chunk, or its index) beside the chunks of files already planned,
  // up to half the slots while chunks wait, so that neither holds back the other.
  void pump() {
    for (;;) {
      size_t slot;
      std::string url;
      {
        std::lock_guard lock(mutex_);
        if (stopping() || freeSlots_.empty()) return;
        std::optional<Request> next;
        const bool roomForFiles = !planner_ || planner_->waitingPlaces() < kMaxWaitingPlaces;
        // Up to half the requests in flight may be first requests while chunks wait.
        const bool firstsFirst =
            !firstQueue_.empty() && roomForFiles &&
            (chunkQueue_.empty() || firstsInFlight_ < kStoreRequestsInFlight / 2);
        if (firstsFirst) {
          next = firstQueue_.front();
          firstQueue_.pop_front();
        } else if (!chunkQueue_.empty()) {
          next = Request{Ask::Chunk, 0, chunkQueue_.front()};
          chunkQueue_.pop_front();
        }
        if (!next) return;
        slot = freeSlots_.back();
        freeSlots_.pop_back();
        Slot& s = slots_[slot];
        s.request = *next;
        s.status = 0;
        s.gzip = s.tooLarge = false;
        s.drained = 0;
        s.body.clear();
        s.end = OkStatus();
        s.large = s.waitsForLarge = false;
        s.started = s.ended = s.cancelWanted = s.resumeWanted = false;
        const FileWork& w = works_[next->file];
        switch (next->ask) {
          case Ask::Probe:
            ++firstsInFlight_;
            s.limit = store::maxFrameSize(store::kMaxChunkSize);
            url = server_.urlOf(store::chunkPath(*Digest::fromHex(w.file->hash)));
            break;
          case Ask::Index:
            ++firstsInFlight_;
            s.limit = store::kMaxIndexBytes;
            url = server_.urlOf(store::indexPath(w.file->hash));
            break;
          case Ask::Chunk: {
            const store::ChunkRef& chunk = planner_->fetch(next->fetch).chunk;
            s.limit = store::maxFrameSize(chunk.size);
            url = server_.urlOf(store::chunkPath(chunk.digest));
            break;
          }
        }
      }
      Result<HttpClient::Transfer> t =
          server_.client.start(url, slots_[slot].sink, stop_.get_token());
      std::shared_ptr<HttpClient::Transfer> handle;
      bool cancel = false, resume = false;
      {
        std::lock_guard lock(mutex_);
        Slot& s = slots_[slot];
        if (!t.ok()) {
          freeSlot(slot);
          fail(t.error());
        } else {
          s.transfer = std::make_shared<HttpClient::Transfer>(std::move(*t));
          s.started = true;
          handle = s.transfer;
          cancel = s.cancelWanted;
          resume = s.resumeWanted;
          if (s.ended) push({Task::Ended, slot});
        }
      }
      if (!t.ok()) {
        stop_.request_stop();
        return;
      }
      if (cancel) handle->cancel();
      if (resume) handle->resume();
    }
  }

  // Under mutex_.
  void freeSlot(size_t slot) {
    Slot& s = slots_[slot];
    if (s.request.ask != Ask::Chunk) --firstsInFlight_;
    // A body that grew to an index's size is not kept for a frame.
    if (s.body.capacity() > 2 * store::maxFrameSize(store::kMaxChunkSize))
      std::string().swap(s.body);
    freeSlots_.push_back(slot);
  }

  // The one large index is done with: the next that waits for it goes on.
  void releaseLarge(size_t slot) {
    std::shared_ptr<HttpClient::Transfer> resume;
    {
      std::lock_guard lock(mutex_);
      if (!slots_[slot].large) return;
      slots_[slot].large = false;
      largeHeld_ = false;
      while (!largeWaiters_.empty()) {
        const size_t next = largeWaiters_.front();
        largeWaiters_.pop_front();
        Slot& s = slots_[next];
        if (!s.waitsForLarge) continue;
        s.waitsForLarge = false;
        s.large = true;
        largeHeld_ = true;
        if (s.started) {
          resume = s.transfer;
        } else {
          s.resumeWanted = true;
        }
        break;
      }
    }
    if (resume) resume->resume();
  }

  // ---- The pool's work -------------------------------------------------------------

  struct Task {
    enum Kind { Ended, Cancel, Scan, Plan, Copy, Commit, Whole } kind;
    size_t id;  // a slot, a source, or a file
    std::vector<ChunkCopy> copies = {};
  };

  void push(Task t) {  // under mutex_
    tasks_.push_back(std::move(t));
    ready_.notify_one();
  }

  bool stopping() const { return firstError_.has_value() || stop_.stop_requested(); }

  bool finished() const {  // under mutex_
    const bool idle = freeSlots_.size() == slots_.size() && running_ == 0 && tasks_.empty();
    return idle && (stopping() || (remaining_ == 0 && wholeQueue_.empty()));
  }

  void workLoop() {
    pump();
    for (;;) {
      Task task{Task::Ended, 0};
      bool wholeSlot = false;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (finished()) {
            ready_.notify_all();
            return;
          }
          if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
            break;
          }
          if (!wholeQueue_.empty() && (stopping() || wholeRunning_ < kWholeFileSlots)) {
            task = {Task::Whole, wholeQueue_.front()};
            wholeQueue_.pop_front();
            wholeSlot = !stopping();
            if (wholeSlot) ++wholeRunning_;
            break;
          }
          ready_.wait_for(lock, std::chrono::milliseconds(200));
        }
        ++running_;
      }
      Status s = perform(task);
      {
        std::lock_guard lock(mutex_);
        --running_;
        if (wholeSlot) --wholeRunning_;
        ready_.notify_all();
      }
      if (!s.ok()) {
        {
          std::lock_guard lock(mutex_);
          fail(s.error());
        }
        stop_.request_stop();
      }
      pump();
    }
  }

  Status perform(Task& task) {
    switch (task.kind) {
      case Task::Ended:
        return ended(task.id);
      case Task::Cancel: {
        std::shared_ptr<HttpClient::Transfer> handle;
        {
          std::lock_guard lock(mutex_);
          Slot& s = slots_[task.id];
          if (s.ended) return OkStatus();
          if (s.started) {
            handle = s.transfer;
          } else {
            s.cancelWanted = true;
          }
        }
        if (handle) handle->cancel();
        return OkStatus();
      }
      case Task::Scan:
        return scan(task.id);
      case Task::Plan:
        return planIndexTask(task.id);
      case Task::Copy:
        return copy(task.copies);
      case Task::Commit:
        return stopQuiet() ? OkStatus() : commit(task.id);
      case Task::Whole:
        return stopQuiet() ? OkStatus() : wholeFile(task.id);
    }
    return OkStatus();
  }

  bool stopQuiet() {
    std::lock_guard lock(mutex_);
    return stopping();
  }

  // A request has ended: its answer is judged here, off the I/O thread.
  Status ended(size_t slot) {
    Slot& s = slots_[slot];
    std::shared_ptr<HttpClient::Transfer> handle;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      handle = std::move(s.transfer);
      s.waitsForLarge = false;
      stop = stopping();
    }
    handle.reset();  // released: the transfer has ended
    const Request request = s.request;
    Status outcome = stop ? OkStatus() : judge(slot);
    if (request.ask == Ask::Index && outcome.ok() && !stop && s.status == 200) {
      // Planned once the local files are cut; the slot, and its body, wait until then.
      std::lock_guard lock(mutex_);
      if (!planner_) {
        awaitingScan_.push_back(slot);
        return OkStatus();
      }
    }
    if (request.ask == Ask::Index && outcome.ok() && !stop && s.status == 200) {
      outcome = planIndex(slot);
    }
    releaseLarge(slot);
    std::lock_guard lock(mutex_);
    freeSlot(slot);
    return outcome;
  }

  Status judge(size_t slot) {
    Slot& s = slots_[slot];
    const Request& r = s.request;
    FileWork* w = r.ask == Ask::Chunk ? nullptr : &works_[r.file];
    if (r.ask == Ask::Chunk) {
      std::lock_guard lock(mutex_);
      w = &works_[planner_->fetch(r.fetch).places.front().file];
    }
    const std::string what =
        r.ask == Ask::Index ? "l'indice del file " + w->name : "un blocco del file " + w->name;
    if (s.tooLarge) return r.ask == Ask::Index ? indexUndecodable(w->name) : chunkMismatch(w->name);
    if (!s.end.ok()) return s.end;
    if (s.status == 404 && r.ask == Ask::Probe) {
      std::lock_guard lock(mutex_);
      firstQueue_.push_front({Ask::Index, r.file, 0});
      return OkStatus();
    }
    if (s.status == 404 && r.ask == Ask::Index) {
      std::lock_guard lock(mutex_);
      wholeQueue_.push_back(r.file);
      ready_.notify_all();
      return OkStatus();
    }
    if (s.status != 200) return statusError(s.status, what);
    if (s.gzip) {
      std::string inflated;
      const Error tooLarge =
          r.ask == Ask::Index ? indexUndecodable(w->name) : chunkMismatch(w->name);
      if (Status st = inflateInto(s.body, s.limit, tooLarge, inflated); !st.ok()) return st;
      s.body = std::move(inflated);
    }
    switch (r.ask) {
      case Ask::Probe:
        return singleChunk(*w, s.body);
      case Ask::Index:
        return OkStatus();  // planned by the caller
      case Ask::Chunk:
        return fetchedChunk(r.fetch, s.body);
    }
    return OkStatus();
  }

  // ---- A file the store holds as one chunk -----------------------------------------

  Status singleChunk(FileWork& w, const std::string& frame) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size == 0 ||
        size > store::kMaxChunkSize) {
      return chunkMismatch(w.name);
    }
    const store::ChunkRef ref{*Digest::fromHex(w.file->hash), static_cast<uint32_t>(size)};
    std::string& plain = plainBuffer();
    if (Status s = store::decompressChunk(frame, ref, plain); !s.ok()) return chunkMismatch(w.name);
    if (Status made = lasting([&] { return makeDirs(parentDir(w.file->localPath), 0755); });
        !made.ok()) {
      return made;
    }
    Result<UniqueFd> fd = openPartial(w);
    if (!fd.ok()) return fd.error();
    w.length = size;
    if (Status s = writeAt(fd->get(), w.partialPath, plain, 0); !s.ok()) return s;
    if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
      return systemError("truncate", w.partialPath, errno);
    }
    fd->reset();
    size_t index = static_cast<size_t>(&w - works_.data());
    std::lock_guard lock(mutex_);
    push({Task::Commit, index});
    return OkStatus();
  }

  // ---- The files with an index -------------------------------------------------------

  // The file's index has come (in the slot's body): the file is planned, or waits.
  Status planIndex(size_t slot) {
    Slot& s = slots_[slot];
    const size_t file = s.request.file;
    FileWork& w = works_[file];
    const size_t claimed = s.body.size() >= kIndexHeaderBytes
                               ? (s.body.size() - kIndexHeaderBytes) / kIndexEntryBytes
                               : 0;
    {
      // An index that would pass the bound is not decoded yet: its chunks would be held
      // for nothing meanwhile. It is asked for again once nothing is on its way.
      std::lock_guard lock(mutex_);
      if (planner_->waitingPlaces() > 0 &&
          planner_->waitingPlaces() + claimed > kMaxWaitingPlaces) {
        later_.push_back(file);
        return OkStatus();
      }
    }
    Result<store::FileIndex> index = store::decodeIndex(s.body);
    if (!index.ok()) return indexUndecodable(w.name);
    if (s.body.capacity() > 2 * store::maxFrameSize(store::kMaxChunkSize))
      std::string().swap(s.body);
    if (Status made = lasting([&] { return makeDirs(parentDir(w.file->localPath), 0755); });
        !made.ok()) {
      return made;
    }
    Result<UniqueFd> fd = openPartial(w);
    if (!fd.ok()) return fd.error();
    w.length = index->length;
    std::vector<bool> have;
    if (Status s2 = takeStock(w, fd->get(), *index, have); !s2.ok()) return s2;
    // The room the file still needs, beside what the other files on their way still need
    // and a margin: an index claims a length nothing has verified yet, and a few bytes of
    // it could otherwise fill the disk.
    struct statvfs fs;
    const uint64_t available = ::fstatvfs(fd->get(), &fs) == 0
                                   ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize
                                   : UINT64_MAX;  // the writes will tell
    fd->reset();
    std::vector<ChunkCopy> copies;
    size_t toWrite;
    {
      std::lock_guard lock(mutex_);
      Result<FilePlan> plan = planner_->plan(static_cast<uint32_t>(file), &*index, have);
      if (!plan.ok()) return indexUndecodable(w.name);
      if (plan->way == FilePlan::Way::Later) {
        later_.push_back(file);
        return OkStatus();
      }
      const uint64_t wanted = pendingBytes_ + plan->needBytes;
      if (wanted + kRoomMargin + wanted / 100 > available) {
        return noRoom(w.name, wanted, available);
      }
      pendingBytes_ = wanted;
      w.toWrite = toWrite = plan->toWrite;
      for (size_t id : plan->newFetches) chunkQueue_.push_back(id);
      copies = std::move(plan->copies);
      if (!copies.empty()) push({Task::Copy, file, std::move(copies)});
      if (toWrite == 0) push({Task::Commit, file});
    }
    return OkStatus();
  }

  // Which of the index's chunks the partial download already holds, verified; what it
  // holds past the file's length goes.
  Status takeStock(FileWork& w, int fd, const store::FileIndex& index, std::vector<bool>& have) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return systemError("stat", w.partialPath, errno);
    have.assign(index.chunks.size(), false);
    if (st.st_size > 0) {
      WrittenRanges written(fd);
      std::string& block = plainBuffer();
      uint64_t offset = 0;
      for (size_t i = 0; i < index.chunks.size(); ++i) {
        const store::ChunkRef& chunk = index.chunks[i];
        const uint64_t at = offset;
        offset += chunk.size;
        if (offset > static_cast<uint64_t>(st.st_size) || stop_.stop_requested() ||
            !written.holds(at, offset)) {
          continue;
        }
        block.resize(chunk.size);
        Result<size_t> n = readAt(fd, w.partialPath, block.data(), block.size(), at);
        if (!n.ok()) return n.error();
        Result<Digest> d = sha256Of(block);
        have[i] = *n == block.size() && d.ok() && *d == chunk.digest;
      }
    }
    // Never lengthened to what the index claims: the file holds only what was written.
    if (static_cast<uint64_t>(st.st_size) > w.length &&
        ::ftruncate(fd, static_cast<off_t>(w.length)) != 0) {
      return systemError("truncate", w.partialPath, errno);
    }
    return OkStatus();
  }

  // The partial download of an earlier run (whatever of it verifies stays; the rest is
  // wanted), when it is a file of this user's and nothing else leads to it. Anything else
  // at its name (a link to a file elsewhere, a folder, a FIFO, another user's file) is
  // removed, which never touches what it led to, and the download begins afresh. Open
  // only while it is read or written.
  Result<UniqueFd> openPartial(FileWork& w) {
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
    // Another launcher's run holds it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return systemError("flock", w.partialPath, errno);
    }
    w.partialMade = true;
    return fd;
  }

  // The partial download, for a chunk's bytes: still what openPartial made it.
  Result<UniqueFd> reopenPartial(const FileWork& w) {
    UniqueFd fd(::open(w.partialPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return systemError("open", w.partialPath, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return systemError("open", w.partialPath, EEXIST);
    }
    return fd;
  }

  // Verified bytes of `chunk` into each of `places`; files complete go to their commit.
  Status write(const store::ChunkRef& chunk, const std::vector<ChunkPlace>& places,
               std::string_view plain) {
    UniqueFd fd;
    uint32_t open = UINT32_MAX;
    for (const ChunkPlace& place : places) {
      FileWork& w = works_[place.file];
      if (open != place.file) {
        Result<UniqueFd> reopened = reopenPartial(w);
        if (!reopened.ok()) return reopened.error();
        fd = std::move(*reopened);
        open = place.file;
      }
      if (Status s = writeAt(fd.get(), w.partialPath, plain, place.offset); !s.ok()) return s;
      std::lock_guard lock(mutex_);
      pendingBytes_ -= std::min<uint64_t>(pendingBytes_, plain.size());
      planner_->placed(chunk, place);
      if (--w.toWrite == 0) push({Task::Commit, place.file});
    }
    return OkStatus();
  }

  Status fetchedChunk(size_t id, const std::string& frame) {
    store::ChunkRef ref;
    std::string name;
    {
      std::lock_guard lock(mutex_);
      const ChunkFetch& f = planner_->fetch(id);
      ref = f.chunk;
      name = works_[f.places.front().file].name;
    }
    std::string& plain = plainBuffer();
    if (Status s = store::decompressChunk(frame, ref, plain); !s.ok()) return chunkMismatch(name);
    std::vector<ChunkPlace> places;
    {
      std::lock_guard lock(mutex_);
      places = planner_->fetched(id);
      // Nothing on its way any more: the files that waited for room are asked for again.
      if (planner_->waitingPlaces() == 0) {
        for (size_t f : later_) firstQueue_.push_back({Ask::Index, f, 0});
        later_.clear();
      }
    }
    return write(ref, places, plain);
  }

  // Chunks from local files, each hashed again as it is read: a file that changed since
  // it was cut sends its chunk to the network after all.
  Status copy(const std::vector<ChunkCopy>& copies) {
    std::string& block = plainBuffer();
    UniqueFd source;
    uint32_t open = UINT32_MAX;
    for (const ChunkCopy& c : copies) {
      if (stopQuiet()) return OkStatus();
      if (open != c.source) {
        source = openSource(c.source);
        open = c.source;
      }
      bool good = false;
      if (source) {
        block.resize(c.chunk.size);
        Result<size_t> n = readAt(source.get(), "", block.data(), block.size(), c.from);
        Result<Digest> d = sha256Of(block);
        good = n.ok() && *n == block.size() && d.ok() && *d == c.chunk.digest;
      }
      if (good) {
        if (Status s = write(c.chunk, {c.to}, block); !s.ok()) return s;
        continue;
      }
      std::lock_guard lock(mutex_);
      if (std::optional<size_t> id = planner_->refetch(c)) chunkQueue_.push_back(*id);
    }
    return OkStatus();
  }

  UniqueFd openSource(uint32_t source) {
    auto open = [](const std::string& path) {
      return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    };
    if (source < sources_.size()) return open(sources_[source]);
    // A file of this update: its partial download, or the file once it is in place.
    const FileWork& w = works_[source - sources_.size()];
    UniqueFd fd = open(w.partialPath);
    return fd ? std::move(fd) : open(w.file->localPath);
  }

  // ---- Chunks already on disk --------------------------------------------------------

  // The old copies first, then the files found current. Only these: a file of the
  // install whose content no entry vouches for may be the player's own, and which of its
  // chunks an index lists would show by the requests whether a guess at it is right. An
  // old copy feeds every file of the update, not only its own: the server could list the
  // same chunks in that file's index anyway.
  std::vector<std::string> localSources() {
    std::vector<std::string> sources;
    std::set<std::pair<dev_t, ino_t>> seen;
    auto add = [&](const std::string& path) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
      if (seen.insert({st.st_dev, st.st_ino}).second) sources.push_back(path);
    };
    for (const StoreFile& f : files_) add(f.localPath);
    for (const std::string& seed : seeds_) add(seed);
    return sources;
  }

  // Cuts one local file; once all are cut, the planner has them and the indexes that came
  // meanwhile are planned.
  Status scan(size_t source) {
    std::vector<LocalChunk> found;
    UniqueFd fd(::open(sources_[source].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      uint64_t offset = 0;
      const Error enough("enough");
      // A local file that cannot be read to its end is only a source shorter.
      (void)store::forEachChunk(fd.get(), sources_[source], [&](std::string_view chunk) -> Status {
        if (stop_.stop_requested()) return enough;
        Result<Digest> d = sha256Of(chunk);
        if (!d.ok()) return d.error();
        found.push_back(
            {*d, offset, static_cast<uint32_t>(chunk.size()), static_cast<uint32_t>(source)});
        offset += chunk.size();
        return OkStatus();
      });
    }
    std::lock_guard lock(mutex_);
    scanned_[source] = std::move(found);
    if (--scansLeft_ > 0) return OkStatus();
    std::vector<LocalChunk> all;
    for (std::vector<LocalChunk>& v : scanned_) {
      all.insert(all.end(), v.begin(), v.end());
      v = {};
    }
    planner_.emplace(std::move(all), static_cast<uint32_t>(sources_.size()), kMaxWaitingPlaces);
    for (size_t slot : awaitingScan_) push({Task::Plan, slot});
    awaitingScan_.clear();
    return OkStatus();
  }

  // A Plan task: an index that waited for the scan, its slot held meanwhile.
  Status planIndexTask(size_t slot) {
    Status outcome = stopQuiet() ? OkStatus() : planIndex(slot);
    releaseLarge(slot);
    std::lock_guard lock(mutex_);
    freeSlot(slot);
    return outcome;
  }

  // ---- Whole files, and the end of every file ------------------------------------------

  Status wholeFile(size_t file) {
    FileWork& w = works_[file];
    const StoreFile& f = *w.file;
    if (Status s =
            downloadFile(server_, f.localPath, f.remotePath, f.hash, stop_.get_token(), gate_);
        !s.ok()) {
      return s;
    }
    markDone(w);
    return OkStatus();
  }

  // The same commit as downloadFile's: the whole file, from its first byte to its end,
  // whatever the chunks' places said: only a file of the length and digest the manifest
  // gives is put in place.
  Status commit(size_t file) {
    FileWork& w = works_[file];
    const StoreFile& f = *w.file;
    Result<UniqueFd> opened = reopenPartial(w);
    if (!opened.ok()) return opened.error();
    const int fd = opened->get();
    struct stat st;
    if (::fstat(fd, &st) != 0) return systemError("stat", w.partialPath, errno);
    Sha256 sha;
    std::unique_ptr<char[]> block(new char[kReadBlock]);
    uint64_t offset = 0;
    for (;;) {
      Result<size_t> n = readAt(fd, w.partialPath, block.get(), kReadBlock, offset);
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
    // A partial is not created with a new file's mode: a new file gets 0666 less the umask.
    if (Status put = commitFile(fd, w.partialPath, f.localPath, newFileMode_, gate_,
                                Error(ErrorKind::Stopped, "request stopped"));
        !put.ok()) {
      return put;
    }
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
    {
      std::lock_guard lock(doneMutex_);
      for (size_t i : w.earlier) {
        works_[i].done = true;
        if (fileDone_) fileDone_(i);
      }
      w.done = true;
      if (fileDone_) fileDone_(static_cast<size_t>(&w - works_.data()));
    }
    std::lock_guard lock(mutex_);
    --remaining_;
    ready_.notify_all();
  }

  // The first requests of entry `i`: a file the store holds as one chunk has the file's
  // own digest as the chunk's name, one request, as for a small file fetched whole. A
  // large old copy or a partial download says the file is several chunks, and its index
  // comes first. A Hash that names no content can never verify; the whole-file path says
  // so in the usual words.
  void firstRequest(size_t i) {
    const StoreFile& f = files_[i];
    if (!Digest::fromHex(f.hash)) {
      wholeQueue_.push_back(i);
      return;
    }
    struct stat st;
    const bool likelyLarge =
        (::stat(f.localPath.c_str(), &st) == 0 && st.st_size > off_t(store::kMaxChunk)) ||
        ::stat(works_[i].partialPath.c_str(), &st) == 0;
    firstQueue_.push_back({likelyLarge ? Ask::Index : Ask::Probe, i, 0});
  }

  static std::string& plainBuffer() {
    thread_local std::string plain;
    return plain;
  }

  Status outcome() {
    std::lock_guard lock(mutex_);
    if (firstError_) return *firstError_;
    if (stop_.stop_requested()) return Error(ErrorKind::Stopped, "request stopped");
    return OkStatus();
  }
  // Under mutex_; the caller then requests the stop, outside it.
  void fail(const Error& e) {
    if (!firstError_ && !stop_.stop_requested()) firstError_ = e;
  }

  CommitGate* gate_;
  const mode_t newFileMode_ = 0666 & ~currentUmask();
  const UpdateServer& server_;
  const std::vector<std::string>& seeds_;
  const std::vector<StoreFile>& files_;
  const std::function<void(size_t)>& fileDone_;
  std::vector<FileWork> works_;
  std::vector<std::string> sources_;  // the local files chunks are taken from

  // Guards everything below but the slots' response fields.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::deque<size_t> wholeQueue_;
  size_t wholeRunning_ = 0;
  size_t running_ = 0;
  size_t remaining_ = 0;  // files (by their bringers) not yet in place
  std::vector<Slot> slots_;
  std::vector<size_t> freeSlots_;
  std::deque<Request> firstQueue_;  // each file's first request
  std::deque<size_t> chunkQueue_;   // fetches
  size_t firstsInFlight_ = 0;
  bool largeHeld_ = false;
  std::deque<size_t> largeWaiters_;
  std::optional<StorePlanner> planner_;  // once the local files are cut
  size_t scansLeft_ = 0;
  std::vector<std::vector<LocalChunk>> scanned_;
  std::vector<size_t> awaitingScan_;  // slots whose index waits for the planner
  std::vector<size_t> later_;         // files whose chunks wait for room
  uint64_t pendingBytes_ = 0;         // what the files on their way still need on disk
  std::optional<Error> firstError_;
  std::mutex doneMutex_;  // one fileDone at a time

  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  std::stop_callback<std::function<void()>> wake_;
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
