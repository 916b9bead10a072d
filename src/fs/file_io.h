// Reading and writing descriptors and small files whole, resuming after interruptions and
// short transfers, and small files written whole or not at all (the tools' outputs, the
// launcher's record of its installed release).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tovin {

// Up to `size` bytes from `fd`, resuming after interruptions; 0 at the end.
[[nodiscard]] Result<size_t> readSome(int fd, char* buffer, size_t size, std::string_view path);

// All of `text` to `fd`, however many writes it takes; `path` names it in the error.
[[nodiscard]] Status writeAll(int fd, std::string_view text, std::string_view path);

// A small file whole. `tooLarge` is the error for one beyond `limit` bytes, which is read
// no further; a file that cannot be opened gives the system's error (ENOENT for none).
[[nodiscard]] Result<std::string> readSmallFile(const std::string& path, size_t limit,
                                                const std::string& tooLarge);

// Whether two stat results describe the same file.
bool sameFile(const struct stat& a, const struct stat& b);

// The one scheme for temporary names: ".tovin-download-" and twelve letters or digits, in
// the folder of the file it becomes, so that a later start or `gc` can tell what a killed
// writer left from the files it keeps. A random name, never reused: O_EXCL decides.
std::string temporaryPathBeside(const std::string& target);

// Whether the file name `name` is a temporary one of ours: one temporaryPathBeside makes,
// the store download's partial file (".tovin-partial-" and 40 lower-case hex digits: a
// stable name, so that a later start can go on from it), or "<name>.tmp-<digits>", the
// atomic file's name in releases before these, where <name> is one of ours (".tovin-…" or
// a store object's digest).
bool isTemporaryName(std::string_view name);

// A new file written under a temporary name beside its target and put in place in one
// step, so that nobody ever reads half a file. Unless put in place, the temporary name is
// deleted when the owner goes, on every path; the name is deleted before the descriptor
// closes, so a lock held on it never lapses while the name still leads to the file.
class PendingFile {
 public:
  // Creates `tempPath`, which must not exist yet (the error then carries EEXIST), with
  // `mode` less the umask.
  [[nodiscard]] static Result<PendingFile> create(std::string tempPath, mode_t mode = 0666);
  // Creates a file under a new name of temporaryPathBeside(target).
  [[nodiscard]] static Result<PendingFile> createBeside(const std::string& target,
                                                        mode_t mode = 0666);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::string& path() const { return path_; }
  // The writing descriptor, until finish() closes it.
  int fd() const { return fd_.get(); }

  [[nodiscard]] Status write(std::string_view bytes) { return writeAll(fd_.get(), bytes, path_); }

  // Flushes the file to stable storage and closes it, checking both: only a file known to
  // be complete on disk may replace a good one, even across a power cut.
  [[nodiscard]] Status finish();

  // Closes the file without flushing it, for a caller that flushes many files at once
  // (syncfs) before it puts any of them in place.
  [[nodiscard]] Status close();

  // Puts the file at `target`: over whatever is there with `replace`, else only where
  // nothing is (the error then carries EEXIST, and `target` is untouched).
  [[nodiscard]] Status commit(const std::string& target, bool replace = true);

  // Leaves the temporary name alone from now on: it may no longer lead to this file.
  void abandon() { owned_ = false; }

 private:
  PendingFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
  bool owned_ = true;  // whether the name is ours to delete
};

// `text` in a new file under a temporary name beside `path`, closed, and flushed to
// stable storage first with `flush` (without, for a caller that flushes many files at
// once); not yet in place. `mode` as for writeFileAtomically. Every step's failure is
// told as the write's.
[[nodiscard]] Result<PendingFile> writeBeside(const std::string& path, std::string_view text,
                                              std::optional<mode_t> mode, bool flush);

// Writes `text` into a temporary file beside `path`, flushes it to disk and puts it in
// place in one step, so that nobody ever reads half a file. With `replace` false an
// existing `path` is never touched: the error then carries EEXIST. `mode` is applied
// exactly, whatever the umask; without it the file gets 0666 less the umask.
[[nodiscard]] Status writeFileAtomically(const std::string& path, std::string_view text,
                                         bool replace = true,
                                         std::optional<mode_t> mode = std::nullopt);

}  // namespace tovin
