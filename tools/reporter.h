// Between what a tovin-manifest command finds and how its user hears of it. The commands
// work out their findings and tell them here, in the order found; they print nothing
// themselves. The text reporter prints the lines a person reads, on standard output and
// standard error as the tool always has. A reporter for programs (one document per run:
// the verdict, the files and bytes, the release and its expiry, every problem with its
// kind) takes the same calls and keeps what each line is about rather than its words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"

namespace tovin::tools {

// What is wrong, for a reader that sorts problems rather than reads them.
enum class Problem {
  Refused,    // the release holds a file or name that launchers cannot use
  Mismatch,   // a file is missing, or is not what the manifest says
  Unlisted,   // a file of the release that the manifest does not list
  Entry,      // an entry the launcher skips or cannot request, or whose hash can never match
  Network,    // the server could not be reached, or a transfer broke off
  Status,     // the server answered with a status other than 200
  Caching,    // a response that a cache may keep and hand out old
  Signature,  // the signature is missing, malformed, of another manifest, expired or expiring
  Manifest,   // the manifest would not decode, or is not the one published
  Store,      // the chunk store lacks or garbles an index or a chunk
  Disk,       // a local file or folder could not be read or removed
};

// One thing a command tells: its words, and what it is about.
struct Line {
  std::string text;
  std::optional<Problem> problem = std::nullopt;  // set: something is wrong
};

// How far a long job has come.
struct Progress {
  size_t files = 0, totalFiles = 0;
  uint64_t bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// A step of publish done: the `number`th of `count`, and what it did.
struct StepDone {
  size_t number = 0, count = 0;
  std::string text;
};

// What a command's verdict is about: the files, and their bytes.
struct Counted {
  size_t files = 0;
  uint64_t bytes = 0;
  // What launchers built with the store move of them instead, when a store is there.
  struct Store {
    size_t chunks = 0, indexes = 0;
    uint64_t bytes = 0;
  };
  std::optional<Store> store = std::nullopt;
};

// The signed statement of the release a command read or wrote.
struct SignedRelease {
  uint64_t sequence = 0;
  std::string product;                 // empty: none named
  std::optional<std::time_t> expires;  // none: does not expire
  bool keyChecked = false;             // verified with a key given, not only read
};

// Called from one thread at a time.
class Reporter {
 public:
  virtual ~Reporter() = default;

  // A line of the command's findings or its summary (text: standard output).
  virtual void result(const Line& line) = 0;
  // What the command did, left out or warns of on the way, beside its findings (text:
  // standard error, after "tovin-manifest: ").
  virtual void aside(const Line& line) = 0;
  // What a launcher would say, in the launcher's own words (text: standard error).
  virtual void launcherSays(const Line& line) = 0;
  // Told often while a long job runs; shown only where it can be redrawn in place.
  virtual void progress(const Progress& progress) = 0;
  // publish's steps, numbered by the one that runs them, and its other lines (text:
  // standard output, after "publish: ", each at once).
  virtual void step(const StepDone& step) = 0;
  virtual void publishing(const Line& line) = 0;
  // A failure, unless already told: the command's end, or a cause told before the
  // failure that points at it (text: "tovin-manifest: MESSAGE" on standard error).
  virtual void failure(const Error& error) = 0;
  // What was told so far reaches the user now, while the command runs on.
  virtual void showNow() = 0;
  // The figures and the release of the verdict, for a reader that takes them as values;
  // the lines already say them to a person, so the text reporter drops them.
  virtual void counted(const Counted&) {}
  virtual void signedRelease(const SignedRelease&) {}
  // Fails, already told, when what was told could not be written.
  [[nodiscard]] virtual Status flush() = 0;
};

// The lines people read, as tovin-manifest has always printed them. A progress line is
// drawn only on a terminal's standard error, at most four times a second, and cleared
// before a line of findings.
class TextReporter final : public Reporter {
 public:
  TextReporter();

  void result(const Line& line) override;
  void aside(const Line& line) override;
  void launcherSays(const Line& line) override;
  void progress(const Progress& progress) override;
  void step(const StepDone& step) override;
  void publishing(const Line& line) override;
  void failure(const Error& error) override;
  void showNow() override;
  [[nodiscard]] Status flush() override;

 private:
  void clearProgress();

  const bool terminal_;
  bool progressShown_ = false;
  std::chrono::steady_clock::time_point lastDrawn_{};
};

// The rate of `bytes` in `elapsed`, in MiB/s; 0 before any time has passed.
double mebibytesPerSecond(uint64_t bytes, std::chrono::steady_clock::duration elapsed);

}  // namespace tovin::tools
