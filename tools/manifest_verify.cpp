#include "manifest_verify.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/sha256.h"
#include "json_text.h"
#include "manifest_check.h"
#include "manifest_make.h"
#include "manifest_sign.h"
#include "text/ascii.h"
#include "update/http_client.h"
#include "update/manifest.h"
#include "update/url.h"

namespace tovin::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Files fetched at once. The launcher fetches one after another, so that receiving waits
// for hashing, hashing for receiving, and both for the server's answer to the next
// request; with four in flight every core and the server stay busy (measured on loopback
// against one, two, three and six). Each has a client (and a connection) of its own: one
// client pauses a stream whose reader lags by holding its data in memory, which two
// concurrent HTTP/2 streams of one connection turned into hundreds of megabytes.
constexpr size_t kFilesInFlight = 4;

// Bytes read from a body at once: fewer, larger reads cost the client less per byte.
constexpr size_t kReadSize = 256 * 1024;

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// Results come back from several fetches at once but are printed in manifest order, as
// soon as every earlier entry is done. The progress line on a terminal is redrawn at
// most a few times a second, and cleared before a result line goes to the same screen.
class Report {
 public:
  Report(size_t files, bool progressShown)
      : problems_(files), done_(files, false), progressShown_(progressShown) {}

  void addBytes(uint64_t n) {
    bytes_ += n;
    if (!progressShown_) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock) drawProgress(false);
  }

  void finish(size_t index, std::optional<std::string> problem) {
    std::lock_guard lock(mutex_);
    problems_[index] = std::move(problem);
    done_[index] = true;
    ++files_;
    while (printed_ < done_.size() && done_[printed_]) {
      if (problems_[printed_]) {
        clearProgress();
        std::printf("%s\n", problems_[printed_]->c_str());
        std::fflush(stdout);
        ++failed_;
      }
      problems_[printed_].reset();
      ++printed_;
    }
    drawProgress(false);
  }

  // The summary; returns whether every file verified.
  bool summarize() {
    std::lock_guard lock(mutex_);
    clearProgress();
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const uint64_t bytes = bytes_;
    char timing[96];
    std::snprintf(timing, sizeof timing, "%s in %.1f s, %.1f MiB/s", mebibytes(bytes).c_str(),
                  seconds, seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0);
    if (failed_ == 0) {
      std::printf("verified: all %zu files match the manifest (%s)\n", done_.size(), timing);
    } else {
      std::printf("not verified: %zu of %zu files fail (%s)\n", failed_, done_.size(), timing);
    }
    return failed_ == 0;
  }

 private:
  void drawProgress(bool force) {
    if (!progressShown_) return;
    const auto now = Clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(250)) return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const uint64_t bytes = bytes_;
    std::fprintf(stderr, "\r%zu/%zu files, %s, %.1f MiB/s\033[K", files_, done_.size(),
                 mebibytes(bytes).c_str(),
                 seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0);
    lineShown_ = true;
  }
  void clearProgress() {
    if (!lineShown_) return;
    std::fputs("\r\033[K", stderr);
    lineShown_ = false;
  }

  std::mutex mutex_;
  std::vector<std::optional<std::string>> problems_;
  std::vector<bool> done_;
  size_t printed_ = 0, files_ = 0, failed_ = 0;
  std::atomic<uint64_t> bytes_ = 0;
  const bool progressShown_;
  bool lineShown_ = false;
  const Clock::time_point started_ = Clock::now();
  Clock::time_point lastDraw_{};
};

// What a launcher would meet fetching this entry, or nothing when the file verifies.
std::optional<std::string> verifyEntry(HttpClient& client, const std::string& base,
                                       const FileEntry& entry, Report& report) {
  const std::string name = jsonQuoted(entry.Path);
  if (auto why = skipReason(entry.Path)) {
    return name + ": the launcher skips it, the path " + *why;
  }
  if (auto why = unservableName(entry.Path)) {
    return name + ": the launcher cannot request it: " + *why;
  }
  const std::string url = base + entry.Path;
  Result<Response> response = client.get(url);
  if (!response) return name + ": " + response.error().message();
  if (response->status != 200) {
    return name + ": the server answered " + std::to_string(response->status) + " for " +
           quoteText(url);
  }
  Sha256 sha;
  std::unique_ptr<char[]> block(new char[kReadSize]);
  for (;;) {
    Result<size_t> n = response->body->read(block.get(), kReadSize);
    if (!n) return name + ": reading " + quoteText(url) + ": " + n.error().message();
    if (*n == 0) break;
    sha.update(block.get(), *n);
    report.addBytes(*n);
  }
  const Result<std::string> hashed = sha.finishHex();
  if (!hashed) return name + ": " + hashed.error().message();
  const std::string& digest = *hashed;
  // The launcher compares downloaded digests ignoring letter case.
  if (text::equalIgnoringAsciiCase(digest, entry.Hash)) return std::nullopt;
  return name + ": digest mismatch: the manifest says " + jsonQuoted(entry.Hash) +
         ", the server sent " + digest;
}

}  // namespace

std::string badUpdateAddress(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '\\') {
      return "it holds a blank, a quote, a backslash or a non-printable character";
    }
  }
  Result<Url> parsed = parseUrl(url);
  if (!parsed) return parsed.error().message();
  if (parsed->scheme != "https") return "it is not an https URL";
  if (parsed->host.empty() || parsed->hasUserinfo) return "it needs a host and nothing before it";
  if (parsed->forceQuery || !parsed->rawQuery.empty() || parsed->hasFragment) {
    return "it has a query or a fragment";
  }
  if (!url.ends_with("/")) return "it does not end in '/'";
  return "";
}

int verifyRelease(const VerifyOptions& options) {
  std::optional<std::vector<std::string>> keys = readPublicKeys(options.keyFiles);
  if (!keys) return 1;
  const std::vector<std::string_view> keyViews(keys->begin(), keys->end());
  HttpClient client;
  // The launcher's own words when it could not get or read the manifest, or refused its
  // signature.
  Result<Manifest> manifest = fetchManifest(UpdateServer{client, options.url, keyViews});
  if (!manifest) {
    std::printf("the launcher's error: %s\n", manifest.error().message().c_str());
    std::printf("not verified: no launcher%s can read the manifest at %s\n",
                keys->empty() ? "" : " built with these keys",
                quoteText(options.url + manifestFile()).c_str());
    return 1;
  }
  if (!keys->empty()) {
    std::printf("signature: a launcher built with these keys accepts the manifest\n");
  }

  Report report(manifest->size(), ::isatty(STDERR_FILENO) == 1);
  std::atomic<size_t> next = 0;
  {
    std::vector<std::jthread> fetchers;
    for (size_t i = 0; i < kFilesInFlight; ++i) {
      fetchers.emplace_back([&, i] {
        std::optional<HttpClient> own;
        HttpClient& fetcher = i == 0 ? client : own.emplace();
        for (size_t k; (k = next++) < manifest->size();) {
          report.finish(k, verifyEntry(fetcher, options.url, (*manifest)[k], report));
        }
      });
    }
  }
  return report.summarize() ? 0 : 1;
}

}  // namespace tovin::tools
