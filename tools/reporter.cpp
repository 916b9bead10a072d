/*
 * Prints a command's findings as text. Results and publish lines go to standard output; asides, a
 * launcher's words and failures go to standard error. A progress line is drawn only when standard
 * error is a terminal. It is redrawn in place with a carriage return and an erase-to-end-of-line
 * sequence. A result erases it first so the two never share a line.
 */
#include "reporter.h"

#include <unistd.h>

#include <cstdio>

#include "base/bytes.h"
#include "command_status.h"

namespace tovin::tools {

double mebibytesPerSecond(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // 3145728 bytes over 2 s gives 1.5; a zero or negative elapsed time gives 0 instead of dividing.
  return seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0;
}

TextReporter::TextReporter() : terminal_(::isatty(STDERR_FILENO) == 1) {}

void TextReporter::result(const Line& line) {
  clearProgress();
  std::printf("%s\n", line.text.c_str());
}

void TextReporter::aside(const Line& line) {
  std::fprintf(stderr, "tovin-manifest: %s\n", line.text.c_str());
}

void TextReporter::launcherSays(const Line& line) {
  std::fprintf(stderr, "%s\n", line.text.c_str());
}

void TextReporter::progress(const Progress& progress) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // Draws at most once per 250 ms; a skipped call changes no state.
  if (now - lastDrawn_ < std::chrono::milliseconds(250)) return;
  lastDrawn_ = now;
  std::fprintf(stderr, "\r%zu/%zu files, %s, %.1f MiB/s\033[K", progress.files, progress.totalFiles,
               formatBytes(progress.bytes).c_str(),
               mebibytesPerSecond(progress.bytes, progress.elapsed));
  progressShown_ = true;
}

void TextReporter::clearProgress() {
  if (!progressShown_) return;
  std::fputs("\r\033[K", stderr);
  progressShown_ = false;
}

void TextReporter::step(const StepDone& step) {
  publishing({std::to_string(step.number) + "/" + std::to_string(step.count) + " " + step.text});
}

void TextReporter::publishing(const Line& line) {
  std::printf("publish: %s\n", line.text.c_str());
  // Flushed at once so each step shows while publish runs, even when standard output is buffered
  // for a pipe.
  std::fflush(stdout);
}

void TextReporter::failure(const Error& error) {
  // After what standard output holds so far, which it explains.
  std::fflush(stdout);
  // An error that alreadyReported accepts prints nothing more, though standard output is still
  // flushed.
  if (!alreadyReported(error)) {
    std::fprintf(stderr, "tovin-manifest: %s\n", error.message().c_str());
  }
}

void TextReporter::showNow() {
  std::fflush(stdout);
}

Status TextReporter::flush() {
  return std::fflush(stdout) == 0 ? OkStatus() : Status(reportedFailure());
}

}  // namespace tovin::tools
