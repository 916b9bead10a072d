#include "manifest_verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/bytes.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/status_macros.h"
#include "command_status.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "json_text.h"
#include "manifest_check.h"
#include "manifest_make.h"
#include "manifest_sign.h"
#include "net/http_client.h"
#include "net/url.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "reporter.h"
#include "store/codec.h"
#include "store/index.h"
#include "store/names.h"
#include "sys/parallel.h"
#include "transfer/hashed_get.h"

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

// A manifest compared whole in memory: far beyond any real one (a few MiB for 10^4 files).
constexpr size_t kMaxExpectedManifest = 256 * 1024 * 1024;

// Bytes read from a body at once: fewer, larger reads cost the client less per byte.
constexpr size_t kReadSize = 256 * 1024;

// What a failure to fetch or check a file is, for a reader that sorts problems.
Problem problemOf(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::ServerStatus:
      return Problem::Status;
    case ErrorKind::Digest:
      return Problem::Mismatch;
    case ErrorKind::Manifest:
      return Problem::Manifest;
    case ErrorKind::Signature:
      return Problem::Signature;
    case ErrorKind::Other:
      return Problem::Entry;  // a path the launcher skips or cannot request
    default:
      return Problem::Network;
  }
}

// Results come back from several fetches at once but are told in manifest order, as
// soon as every earlier entry is done; progress is told on the way.
class Tally {
 public:
  Tally(size_t files, Reporter& reporter)
      : problems_(files), done_(files, false), reporter_(reporter) {}

  void addBytes(uint64_t n) {
    bytes_ += n;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock) reporter_.progress(progress());
  }

  // An entry's outcome: a failure is a problem line, told in the manifest's order, of
  // the kind its error gives unless `kind` says.
  void finish(size_t index, const Status& verified, std::optional<Problem> kind = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (!verified.ok()) {
      problems_[index] =
          Line{verified.error().message(), kind ? *kind : problemOf(verified.error())};
      if (problems_[index]->problem == Problem::Network) ++unreached_;
    }
    done_[index] = true;
    ++files_;
    while (told_ < done_.size() && done_[told_]) {
      if (problems_[told_]) {
        reporter_.result(*problems_[told_]);
        reporter_.showNow();
        ++failed_;
      }
      problems_[told_].reset();
      ++told_;
    }
    reporter_.progress(progress());
  }

  // The summary; returns whether every file verified and there were no `otherProblems`
  // (of the manifest or its signature).
  bool summarize(size_t otherProblems) {
    std::lock_guard lock(mutex_);
    const std::string others = otherProblems == 0 ? ""
                               : otherProblems == 1
                                   ? ", and 1 problem of the manifest or its signature"
                                   : ", and " + std::to_string(otherProblems) +
                                         " problems of the manifest or its signature";
    const std::string files = std::to_string(done_.size());
    const std::string timing = " (" + timingText() + ")";
    if (failed_ == 0 && otherProblems == 0) {
      reporter_.result({"verified: all " + files + " files match the manifest" + timing});
    } else if (failed_ == 0) {
      reporter_.result(
          {"not verified: all " + files + " files match the manifest" + others + timing});
    } else {
      reporter_.result({"not verified: " + std::to_string(failed_) + " of " + files +
                        " files fail" + others + timing});
    }
    return failed_ == 0 && otherProblems == 0;
  }

  // A summary of other words: `head` given the failed and all files, then the timing
  // unless not `timed`; returns whether every file verified.
  bool summarizeAs(const std::function<std::string(size_t failed, size_t files)>& head,
                   bool timed = true) {
    std::lock_guard lock(mutex_);
    const std::string text = head(failed_, done_.size());
    reporter_.result({timed ? text + " (" + timingText() + ")" : text});
    return failed_ == 0;
  }

  // Whether files failed, and only for want of an answer from the server.
  bool onlyUnreached() {
    std::lock_guard lock(mutex_);
    return failed_ != 0 && unreached_ == failed_;
  }

  // What the summary is about, for a reader of values.
  Counted counted() const { return {done_.size(), bytes_.load()}; }

 private:
  Progress progress() const { return {files_, done_.size(), bytes_, Clock::now() - started_}; }
  // "1.5 MiB in 0.3 s, 5.0 MiB/s".
  std::string timingText() const {
    const Clock::duration elapsed = Clock::now() - started_;
    char text[96];
    std::snprintf(text, sizeof text, "%s in %.1f s, %.1f MiB/s", formatBytes(bytes_).c_str(),
                  std::chrono::duration<double>(elapsed).count(),
                  mebibytesPerSecond(bytes_, elapsed));
    return text;
  }

  std::mutex mutex_;
  std::vector<std::optional<Line>> problems_;
  std::vector<bool> done_;
  size_t told_ = 0, files_ = 0, failed_ = 0, unreached_ = 0;
  std::atomic<uint64_t> bytes_ = 0;
  Reporter& reporter_;
  const Clock::time_point started_ = Clock::now();
};

// Fails with the problem line for what a launcher would meet fetching this entry.
Status verifyEntry(HttpClient& client, const std::string& base, const FileEntry& entry,
                   Tally& report) {
  const std::string name = jsonQuoted(entry.Path);
  if (auto why = skipReason(entry.Path)) {
    return Error(name + ": the launcher skips it, the path " + *why);
  }
  RETURN_IF_ERROR(checkServableName(entry.Path), name + ": the launcher cannot request it");
  const std::string url = base + entry.Path;
  Result<HashedGet> got = getAndHash(
      client, url, {}, [] { return OkStatus(); },
      [&](std::string_view block) {
        report.addBytes(block.size());
        return OkStatus();
      },
      "reading " + text::quoteText(url), kReadSize);
  if (!got.ok()) return wrapError(name, got.error());
  if (got->status != 200) {
    return Error(ErrorKind::ServerStatus, name + ": the server answered " +
                                              std::to_string(got->status) + " for " +
                                              text::quoteText(url));
  }
  const std::string& digest = got->sha256;
  // The launcher compares downloaded digests ignoring letter case.
  if (text::equalIgnoringAsciiCase(digest, entry.Hash)) return OkStatus();
  return Error(ErrorKind::Digest, name + ": digest mismatch: the manifest says " +
                                      jsonQuoted(entry.Hash) + ", the server sent " + digest);
}

// The body of a small response, read to its end but never beyond `limit` bytes; an error
// when the status is not 200 (`status` then says which it was), the body is larger or
// cannot be read.
Result<std::string> fetchSmall(HttpClient& client, const std::string& url, size_t limit,
                               Tally& report, int& status) {
  BoundedFetch how;
  how.limit = limit;
  how.tooLarge =
      Error(text::quoteText(url) + " is larger than " + std::to_string(limit) + " bytes");
  how.readContext = "reading " + text::quoteText(url);
  how.received = [&](size_t n) { report.addBytes(n); };
  std::string body;
  Result<int> fetched = fetchBounded(client, url, how, body);
  status = fetched.ok() ? *fetched : 0;
  if (!fetched.ok()) return fetched.error();
  if (status != 200) {
    return Error(ErrorKind::ServerStatus,
                 "the server answered " + std::to_string(status) + " for " + text::quoteText(url));
  }
  return body;
}

// Whether a file's index is in the store (then checked with its chunks), missing, or a
// problem.
struct StoreCheck {
  bool skipped = false;  // a launcher never asks for it
  bool indexMissing = false;
  size_t chunks = 0;
  std::optional<std::string> problem;
};

// What a store-mode launcher meets fetching this entry through the store: the index,
// decodable; each chunk, decodable and matching its name; the chunks together, the file.
StoreCheck verifyStoreEntry(HttpClient& client, const std::string& base, const FileEntry& entry,
                            Tally& report) {
  StoreCheck check;
  const std::string name = jsonQuoted(entry.Path);
  if (skipReason(entry.Path) || !checkServableName(entry.Path).ok()) {
    check.skipped = true;  // named by the files' check already
    return check;
  }
  int status = 0;
  const std::string indexUrl = base + store::indexPath(entry.Hash);
  Result<std::string> bytes = fetchSmall(client, indexUrl, store::kMaxIndexBytes, report, status);
  if (!bytes.ok() && status == 404) {
    check.indexMissing = true;
    return check;
  }
  if (!bytes.ok()) {
    check.problem = name + ": its index: " + bytes.error().message();
    return check;
  }
  Result<store::FileIndex> index = store::decodeIndex(*bytes);
  if (!index.ok()) {
    check.problem = name + ": " + text::quoteText(indexUrl) + ": " + index.error().message();
    return check;
  }
  Sha256 whole;
  std::string plain;
  for (const store::ChunkRef& chunk : index->chunks) {
    const std::string chunkUrl = base + store::chunkPath(chunk.digest);
    Result<std::string> frame =
        fetchSmall(client, chunkUrl, store::maxFrameSize(chunk.size), report, status);
    if (!frame.ok()) {
      check.problem = name + ": the chunk " + chunk.digest.hex() + ": " + frame.error().message();
      return check;
    }
    if (Status decoded = store::decompressChunk(*frame, chunk, plain); !decoded.ok()) {
      check.problem =
          name + ": " + decoded.error().message() + " (" + text::quoteText(chunkUrl) + ")";
      return check;
    }
    whole.update(plain.data(), plain.size());
    ++check.chunks;
  }
  Result<std::string> digest = whole.finishHex();
  if (!digest.ok()) {
    check.problem = name + ": " + digest.error().message();
  } else if (!text::equalIgnoringAsciiCase(*digest, entry.Hash)) {
    check.problem = name + ": the chunks of its index make a file with SHA-256 " + *digest +
                    ", not the manifest's " + jsonQuoted(entry.Hash);
  }
  return check;
}

// Runs `work` for every entry on the local check's pool, sized for the transfers rather
// than the cores: one fetcher per slot of `own` (kFilesInFlight of them), kept across calls so
// later passes reuse their connections; the first fetcher reuses the manifest's connection.
void forEachEntry(HttpClient& client, std::vector<std::optional<HttpClient>>& own, size_t count,
                  const std::function<void(HttpClient&, size_t)>& work) {
  forEachIndex(count, kFilesInFlight, [&](size_t k, size_t fetcher) {
    HttpClient& http = fetcher == 0   ? client
                       : own[fetcher] ? *own[fetcher]
                                      : own[fetcher].emplace();
    work(http, k);
  });
}

// A manifest or signature file as the server sends it: the final response's status and
// headers, the decoded body's length and digest, and its first bytes.
struct Served {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t length = 0;
  std::string sha256;
  std::string text;  // at most `keep` bytes
};

Result<Served> fetchServed(HttpClient& client, const std::string& url, size_t keep) {
  Served served;
  Result<HashedGet> got = getAndHash(
      client, url, {}, [] { return OkStatus(); },
      [&](std::string_view block) {
        served.length += block.size();
        if (served.text.size() < keep)
          served.text.append(block.substr(0, keep - served.text.size()));
        return OkStatus();
      },
      "reading " + text::quoteText(url), kReadSize);
  if (!got.ok()) return got.error();
  served.status = got->status;
  served.headers = std::move(got->headers);
  served.sha256 = std::move(got->sha256);
  return served;
}

// What lets a cache between the server and the launchers hand out an old copy of a file
// that must always be current, one line each.
std::vector<std::string> cachingProblems(const Served& served, const std::string& name) {
  std::vector<std::string> problems;
  bool noStore = false;
  std::vector<std::string> validators;
  for (const auto& [header, value] : served.headers) {
    if (text::equalIgnoringAsciiCase(header, "Cache-Control")) {
      size_t start = 0;
      while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string directive = text::toLowerAscii(value.substr(start, end - start));
        directive.erase(0, directive.find_first_not_of(" \t"));
        directive.erase(directive.find_last_not_of(" \t") + 1);
        noStore = noStore || directive == "no-store";
        start = end + 1;
      }
    }
    for (const char* validator : {"ETag", "Last-Modified"}) {
      if (text::equalIgnoringAsciiCase(header, validator)) validators.push_back(validator);
    }
  }
  const std::string quoted = jsonQuoted(name);
  if (!noStore) {
    problems.push_back(quoted +
                       ": served without \"Cache-Control: no-store\": a cache between the server "
                       "and launchers may hand out an old copy (in nginx, the location for it must "
                       "match the update address, '/' at the end included)");
  }
  if (!validators.empty()) {
    std::string names;
    for (const std::string& v : validators) names += (names.empty() ? "" : " and ") + v;
    problems.push_back(quoted + ": served with " + names +
                       ", which let a cache keep and revalidate an old copy (in nginx: etag off, "
                       "add_header Last-Modified \"\")");
  }
  return problems;
}

// Fails, saying why, when the manifest served is not the file `expected`.
Status checkSameManifest(const Served& served, const std::string& expected) {
  ASSIGN_OR_RETURN(
      std::string text,
      readSmallFile(expected, kMaxExpectedManifest, expected + " is too large to compare"),
      "cannot compare it with " + expected);
  Sha256 sha;
  sha.update(text.data(), text.size());
  Result<std::string> digest = sha.finishHex();
  if (digest.ok() && *digest == served.sha256 && text.size() == served.length) return OkStatus();
  return Error("the server sends another manifest (" + std::to_string(served.length) +
               " bytes) than " + expected + " (" + std::to_string(text.size()) +
               " bytes): is the update address served from the link that was switched?");
}

// Problem lines told as they are found, and counted.
class Problems {
 public:
  explicit Problems(Reporter& reporter) : reporter_(reporter) {}
  void operator()(const std::string& line, Problem kind) {
    reporter_.result({line, kind});
    ++count_;
  }
  size_t count() const { return count_; }

 private:
  Reporter& reporter_;
  size_t count_ = 0;
};

// The publisher's checks beside the launcher's: that no cache can keep the manifest or
// its signature, and, without keys, what launchers built with a key will make of the
// signature; with keys, that it does not expire within `minDays`. Returns the number of
// problems told.
size_t checkServedManifest(HttpClient& client, const VerifyOptions& options, Reporter& reporter) {
  Problems problem(reporter);
  const bool withKeys = !options.keyFiles.empty() || !options.keyPems.empty();
  const std::string manifestUrl = options.url + manifestFile();
  const std::string sigName = manifestFile() + ".sig";
  const std::string sigUrl = manifestUrl + ".sig";
  Result<Served> manifest = fetchServed(client, manifestUrl, 0);
  if (!manifest.ok() || manifest->status != 200) {
    problem(jsonQuoted(manifestFile()) + ": fetched again, " +
                (manifest.ok() ? "the server answered " + std::to_string(manifest->status)
                               : manifest.error().message()),
            manifest.ok() ? Problem::Status : Problem::Network);
    return problem.count();
  }
  for (const std::string& line : cachingProblems(*manifest, manifestFile())) {
    problem(line, Problem::Caching);
  }
  if (options.expectedManifest) {
    if (Status same = checkSameManifest(*manifest, *options.expectedManifest); !same.ok()) {
      problem(jsonQuoted(manifestFile()) + ": " + same.error().message(), Problem::Manifest);
    }
  }
  Result<Served> sig = fetchServed(client, sigUrl, kMaxSignatureBytes + 1);
  if (!sig.ok()) {
    problem(jsonQuoted(sigName) + ": " + sig.error().message(), Problem::Network);
    return problem.count();
  }
  if (sig->status != 200) {
    // With keys the launcher's own check has said this already.
    if (!withKeys) {
      reporter.result({"signature: none (the server answered " + std::to_string(sig->status) +
                       " for " + text::quoteText(sigUrl) +
                       "): launchers built without a key use the manifest; every launcher built "
                       "with a public key refuses it"});
    }
    return problem.count();
  }
  for (const std::string& line : cachingProblems(*sig, sigName)) problem(line, Problem::Caching);
  Result<SignatureFile> parsed =
      sig->text.size() > kMaxSignatureBytes
          ? Result<SignatureFile>(
                Error("longer than " + std::to_string(kMaxSignatureBytes) + " bytes"))
          : parseSignatureFile(sig->text);
  if (withKeys) {
    if (parsed.ok() && options.minDays) {
      if (Status left = checkTimeLeft(parsed->statement.expires, *options.minDays); !left.ok()) {
        problem(jsonQuoted(sigName) + ": " + left.error().message(), Problem::Signature);
      }
    }
    return problem.count();
  }
  const std::string refused = ": every launcher built with a public key refuses the manifest";
  if (!parsed.ok()) {
    problem(jsonQuoted(sigName) + ": malformed signature: " + parsed.error().message() + refused,
            Problem::Signature);
  } else if (parsed->statement.length != manifest->length ||
             parsed->statement.sha256 != manifest->sha256) {
    problem(jsonQuoted(sigName) + ": it signs another manifest (" +
                std::to_string(parsed->statement.length) + " bytes, SHA-256 " +
                parsed->statement.sha256 + "; the server sent " + std::to_string(manifest->length) +
                " bytes, SHA-256 " + manifest->sha256 + ")" + refused + "; sign it again",
            Problem::Signature);
  } else if (parsed->statement.expires && *parsed->statement.expires <= std::time(nullptr)) {
    problem(jsonQuoted(sigName) + ": signature expired on " +
                utcTimeText(*parsed->statement.expires) + refused,
            Problem::Signature);
  } else {
    reporter.signedRelease({parsed->statement.sequence, parsed->statement.product,
                            parsed->statement.expires, /*keyChecked=*/false});
    reporter.result({"signature: " + text::quoteText(sigUrl) + " describes this manifest and " +
                     expiryText(parsed->statement.expires) +
                     "; launchers built with a public key accept it if one of their keys made it "
                     "(verify --key PUBLIC checks that)"});
  }
  return problem.count();
}

}  // namespace

Status checkUpdateAddress(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '\\') {
      return Error("it holds a blank, a quote, a backslash or a non-printable character");
    }
  }
  ASSIGN_OR_RETURN(Url parsed, parseUrl(url));
  if (parsed.scheme != "https") return Error("it is not an https URL");
  if (parsed.host.empty() || parsed.hasUserinfo) {
    return Error("it needs a host and nothing before it");
  }
  if (parsed.forceQuery || !parsed.rawQuery.empty() || parsed.hasFragment) {
    return Error("it has a query or a fragment");
  }
  if (!url.ends_with("/")) return Error("it does not end in '/'");
  return OkStatus();
}

Status verifyRelease(const VerifyOptions& options, Reporter& reporter) {
  ASSIGN_OR_RETURN(std::vector<std::string> keys, readPublicKeys(options.keyFiles));
  keys.insert(keys.end(), options.keyPems.begin(), options.keyPems.end());
  const std::vector<std::string_view> keyViews(keys.begin(), keys.end());
  HttpClient client;
  // The launcher's own words when it could not get or read the manifest, or refused its
  // signature.
  Result<SignedManifest> fetched = fetchSignedManifest(
      UpdateServer{client, options.url, keyViews, options.product}, options.minSequence);
  if (!fetched.ok()) {
    reporter.result(
        {"the launcher's error: " + fetched.error().message(), problemOf(fetched.error())});
    reporter.result({"not verified: no launcher" +
                     std::string(keys.empty() ? "" : " built with these keys") +
                     " can read the manifest at " + text::quoteText(options.url + manifestFile())});
    return fetched.error().kind() == ErrorKind::Network ? unreachable() : notVerified();
  }
  if (fetched->signature) {
    const ManifestStatement& statement = fetched->signature->statement;
    reporter.signedRelease(
        {statement.sequence, statement.product, statement.expires, /*keyChecked=*/true});
    reporter.result({"signature: a launcher built with these keys accepts the manifest, " +
                     statementSummary(fetched->signature->statement)});
  }
  const Manifest* manifest = &fetched->entries;
  const size_t otherProblems = checkServedManifest(client, options, reporter);

  std::vector<std::optional<HttpClient>> own(kFilesInFlight);
  Tally report(manifest->size(), reporter);
  forEachEntry(client, own, manifest->size(), [&](HttpClient& fetcher, size_t k) {
    report.finish(k, verifyEntry(fetcher, options.url, (*manifest)[k], report));
  });
  const bool filesVerified = report.summarize(otherProblems);
  reporter.counted(report.counted());
  // Files that failed only for want of an answer say nothing of what the server serves.
  const Error filesFailure =
      report.onlyUnreached() && otherProblems == 0 ? unreachable() : notVerified();

  // Then as a launcher built with the chunk store would fetch them. A server without a
  // store is right for launchers built without it: said, and not a failure.
  Tally storeReport(manifest->size(), reporter);
  std::atomic<size_t> missing = 0, skipped = 0, chunks = 0;
  std::vector<std::string> withoutIndex(manifest->size());
  forEachEntry(client, own, manifest->size(), [&](HttpClient& fetcher, size_t k) {
    StoreCheck check = verifyStoreEntry(fetcher, options.url, (*manifest)[k], storeReport);
    if (check.indexMissing) {
      ++missing;
      withoutIndex[k] = jsonQuoted((*manifest)[k].Path);
    }
    if (check.skipped) ++skipped;
    chunks += check.chunks;
    storeReport.finish(k, check.problem ? Status(Error(*check.problem)) : OkStatus(),
                       Problem::Store);
  });
  const std::string storeUrl = text::quoteText(options.url + std::string(store::kStoreRoot));
  if (missing != 0 && missing + skipped == manifest->size()) {
    storeReport.summarizeAs(
        [&](size_t, size_t) {
          return "store: none at " + storeUrl +
                 "; launchers built with the store fetch every file whole";
        },
        /*timed=*/false);
    return filesVerified ? OkStatus() : Status(filesFailure);
  }
  if (missing != 0) {
    std::string names;
    for (const std::string& name : withoutIndex) {
      if (!name.empty()) names += (names.empty() ? "" : ", ") + name;
    }
    reporter.result({"no index in the store for " + std::to_string(missing.load()) +
                         " files (launchers built with the store fetch them whole): " + names,
                     Problem::Store});
  }
  const bool storeVerified = storeReport.summarizeAs([&](size_t failed, size_t files) {
    if (failed == 0 && missing == 0) {
      return "store verified: the indexes of " + std::to_string(files - skipped) +
             " files and their " + std::to_string(chunks.load()) + " chunks at " + storeUrl;
    }
    return "store not verified: " + std::to_string(failed + missing) + " of " +
           std::to_string(files) + " files fail at " + storeUrl;
  });
  if (!filesVerified) return filesFailure;
  if (!storeVerified || missing != 0) return notVerified();
  return OkStatus();
}

}  // namespace tovin::tools
