#include "manifest_publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/status_macros.h"
#include "base/unique_fd.h"
#include "command_status.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "fs/tree_walk.h"
#include "json_text.h"
#include "manifest_check.h"
#include "manifest_make.h"
#include "manifest_sign.h"
#include "manifest_verify.h"
#include "release/check.h"
#include "release/manifest.h"
#include "reporter.h"
#include "store_gc.h"
#include "store_write.h"
#include "tuf_publish.h"

namespace fs = std::filesystem;

namespace tovin::tools {
namespace {

constexpr std::string_view kReleases = "releases";
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kStore = "store";

std::string releasePath(const std::string& site, const std::string& name) {
  return joinPath({site, kReleases, name});
}

std::string liveText(const std::optional<std::string>& live) {
  return live ? "the live release is still " + std::string(kReleases) + "/" + *live
              : "no release is live, as before";
}

// Names the step that failed and why, and what players get now.
Error failed(const std::string& step, const std::string& why, const std::string& liveNow) {
  return Error("publish failed at " + step + ": " + why + "; " + liveNow);
}

constexpr const char* kAbove = "the lines above say why";

// A step that failed for `cause`, told first on lines of its own.
Error failedAbove(const std::string& step, const Error& cause, const std::string& liveNow,
                  Reporter& reporter) {
  reporter.failure(cause);
  Error error = failed(step, kAbove, liveNow);
  // A verification's verdict (did not verify, or no answer) keeps its exit status.
  return isVerdict(cause) ? Error(cause.kind(), error.message()) : error;
}

// The release SITE/current points at: nothing when there is no link yet; an error when
// the link is something publish did not make.
Result<std::optional<std::string>> liveRelease(const std::string& site) {
  const std::string link = joinPath({site, kCurrent});
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return systemError("lstat", link, errno);
  }
  if (!S_ISLNK(st.st_mode)) {
    return Error(link +
                 " is not a symbolic link; publish switches releases by replacing the link, so "
                 "move the folder into " +
                 releasePath(site, "NAME") + " and link " + link + " to it");
  }
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return Error("cannot read the link " + link + ": " + ec.message());
  if (target.parent_path() != kReleases || !checkReleaseName(target.filename()).ok()) {
    return Error(link + " points at " + target.string() + ", not at a folder " +
                 std::string(kReleases) + "/NAME");
  }
  return std::optional<std::string>(target.filename().string());
}

// Holds the site for one publish at a time; released when the process ends.
Result<UniqueFd> lockSite(const std::string& site) {
  const std::string path = joinPath({site, ".publish.lock"});
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return systemError("open", path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error("another publish of " + site + " is running");
    return systemError("lock", path, errno);
  }
  return fd;
}

bool isNumber(const std::string& name) {
  return !name.empty() && name.size() < 19 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Release names in the order they are taken to follow each other: numbers by value and
// before any other name, other names alphabetically.
bool releaseOrder(const std::string& a, const std::string& b) {
  const bool na = isNumber(a), nb = isNumber(b);
  if (na != nb) return na;
  if (na) return std::stoull(a) < std::stoull(b);
  return a < b;
}

// The release folders, in release order (unfinished copies, named with a leading '.',
// are none).
std::vector<std::string> releaseNames(const std::string& site) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(releasePath(site, ""), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (checkReleaseName(name).ok() && it->is_directory(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), releaseOrder);
  return names;
}

std::string nextNumber(const std::vector<std::string>& names) {
  unsigned long long highest = 0;
  for (const std::string& name : names) {
    if (isNumber(name)) highest = std::max(highest, std::stoull(name));
  }
  return std::to_string(highest + 1);
}

// Points SITE/current at releases/NAME in one step: a new link renamed over the old one,
// so that every request finds one release or the other, never none.
Status switchTo(const std::string& site, const std::string& name) {
  const std::string link = joinPath({site, kCurrent});
  const std::string fresh = joinPath({site, ".current.new-" + std::to_string(::getpid())});
  ::unlink(fresh.c_str());
  if (::symlink((std::string(kReleases) + "/" + name).c_str(), fresh.c_str()) != 0) {
    return systemError("symlink", fresh, errno);
  }
  if (::rename(fresh.c_str(), link.c_str()) != 0) {
    const Error error = systemError("rename", fresh, errno);
    ::unlink(fresh.c_str());
    return error;
  }
  // The switch itself must survive a crash as much as the files it points at.
  UniqueFd dir(::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return OkStatus();
}

// Back to how it was after a failure past the switch: the earlier release, or no link.
std::string switchBack(const std::string& site, const std::optional<std::string>& before) {
  if (before) {
    if (Status back = switchTo(site, *before); !back.ok()) {
      return "switching back to " + std::string(kReleases) + "/" + *before +
             " failed too: " + back.error().message();
    }
    return "switched back: the live release is " + std::string(kReleases) + "/" + *before +
           " again";
  }
  const std::string link = joinPath({site, kCurrent});
  if (::unlink(link.c_str()) != 0) {
    return "removing the link " + link +
           " failed too: " + systemError("unlink", link, errno).message();
  }
  return "the link " + link + " is removed: no release is live, as before";
}

// Copies a regular file whole and on disk, with its permission bits.
Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return systemError("open", from, errno);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return systemError("open", to, errno);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, readSome(in.get(), buffer.data(), buffer.size(), from));
    if (n == 0) break;
    RETURN_IF_ERROR(writeAll(out.get(), std::string_view(buffer.data(), n), to));
  }
  if (::fchmod(out.get(), mode & 07777) != 0) return systemError("chmod", to, errno);
  if (::fsync(out.get()) != 0) return systemError("fsync", to, errno);
  if (out.close() != 0) return systemError("close", to, errno);
  return OkStatus();
}

struct Copied {
  size_t linked = 0, copied = 0;
};

// A file of the live release that is the same as `from` (content and permissions), to
// be shared through a hard link: releases never change once made, so they can.
bool sameAsLive(const std::string& from, const struct stat& st, const std::string& live,
                const std::map<std::string, std::string>& liveHashes, const std::string& path) {
  auto listed = liveHashes.find(path);
  if (listed == liveHashes.end()) return false;
  struct stat lst;
  if (::lstat(live.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode) || lst.st_size != st.st_size ||
      lst.st_mode != st.st_mode) {
    return false;
  }
  if (lst.st_dev == st.st_dev && lst.st_ino == st.st_ino) return true;
  Result<std::string> hash = calculateFileHash(from);
  return hash.ok() && *hash == listed->second;
}

// Copies the release folder into `to`, sharing the live release's unchanged files.
Result<Copied> copyRelease(const std::string& from, const std::string& to,
                           const std::optional<std::string>& liveDir,
                           const std::map<std::string, std::string>& liveHashes) {
  Copied copied;
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return Error("cannot make " + to + ": " + ec.message());
  fs::permissions(to, fs::status(from, ec).permissions(), ec);
  std::optional<Error> failed;  // this copy's own failure, which ends the walk
  auto fail = [&](Error error) { return *(failed = std::move(error)); };
  const Status walked = walkTree(from, [&](const TreeEntry& entry) -> Result<WalkStep> {
    const std::string& relative = entry.relative;
    const std::string target = joinPath({to, relative});
    const struct stat& st = entry.st;
    if (entry.statErrno != 0) return fail(systemError("lstat", entry.path, entry.statErrno));
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(target.c_str(), st.st_mode & 07777) != 0 ||
          ::chmod(target.c_str(), st.st_mode & 07777) != 0) {
        return fail(systemError("mkdir", target, errno));
      }
      return WalkStep::kGoOn;
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(Error(jsonQuoted(relative) +
                        " is not a regular file (a symbolic link, device, pipe or socket): a "
                        "release holds only regular files and folders"));
    }
    if (relative == manifestFile() || relative == manifestFile() + ".sig") return WalkStep::kGoOn;
    if (liveDir) {
      const std::string live = joinPath({*liveDir, relative});
      if (sameAsLive(entry.path, st, live, liveHashes, relative)) {
        if (::link(live.c_str(), target.c_str()) == 0) {
          ++copied.linked;
          return WalkStep::kGoOn;
        }
        // Another file system, or one without hard links: a copy does as well.
        if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
          return fail(systemError("link", target, errno));
        }
      }
    }
    if (Status done = copyFile(entry.path, target, st.st_mode); !done.ok()) {
      return fail(done.error());
    }
    ++copied.copied;
    return WalkStep::kGoOn;
  });
  if (failed) return *failed;
  if (!walked.ok()) {
    return Error("cannot read the release folder " + from + ": " +
                 std::generic_category().message(walked.error().sysErrno()));
  }
  return copied;
}

// Path to digest of a release's manifest, for sharing its files; empty without one.
std::map<std::string, std::string> manifestHashes(const std::string& releaseDir) {
  std::map<std::string, std::string> hashes;
  Result<Manifest> manifest = readManifestFile(joinPath({releaseDir, manifestFile()}));
  if (!manifest.ok()) return hashes;
  for (const FileEntry& entry : *manifest) hashes[entry.Path] = entry.Hash;
  return hashes;
}

std::string filesText(size_t n) {
  return std::to_string(n) + (n == 1 ? " file" : " files");
}

uint64_t fileSize(const std::string& dir, const std::string& path) {
  std::optional<std::string> local = getLocalPath(dir, path);
  struct stat st;
  if (!local || ::stat(local->c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string siteStore(const PublishOptions& options);

// What launchers built with the store fetch of `offered` beyond what they have: the
// chunks and indexes of those files that the store at `storeDir` lacks, as adding them
// would write them (nothing is written).
Result<StoreWriteCounts> newInStore(const std::string& storeDir, const std::string& releaseDir,
                                    const UpdateSet& offered) {
  StoreWriter counter(storeDir, /*countOnly=*/true);
  for (const auto& [category, entries] : offered) {
    for (const FileEntry& entry : entries) {
      std::optional<std::string> local = getLocalPath(releaseDir, entry.Path);
      if (!local) continue;
      Result<std::string> hash = counter.add(*local);
      if (!hash.ok()) return hash.error();
    }
  }
  if (Status finished = counter.finish(); !finished.ok()) return finished.error();
  return counter.counts();
}

// What players will download, compared with the live release; changes nothing.
Status dryRun(const PublishOptions& options, const std::optional<std::string>& live,
              Reporter& reporter) {
  char pattern[] = "/tmp/tovin-publish-XXXXXX";
  if (!::mkdtemp(pattern))
    return failed("the dry run", systemError("mkdtemp", "/tmp", errno).message(), liveText(live));
  const std::string scratch = pattern;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{scratch};
  const std::string manifestPath = joinPath({scratch, manifestFile()});
  MakeOptions make{options.release, "", manifestPath, options.allowNoProgram};
  if (Status made = makeManifest(make, reporter); !made.ok()) {
    return failedAbove("the dry run (make the manifest)", made.error(), liveText(live), reporter);
  }
  Result<Manifest> manifest = readManifestFile(manifestPath);
  if (!manifest.ok()) return failed("the dry run", manifest.error().message(), liveText(live));

  // A launcher whose install folder were the live release is offered what its players are.
  const std::string liveDir =
      live ? releasePath(options.site, *live) : joinPath({scratch, "empty"});
  if (!live) fs::create_directory(liveDir);
  const UpdateSet offered = categorizeFilesForUpdate(*manifest, liveDir);
  const std::string players =
      live ? "players of " + std::string(kReleases) + "/" + *live : "new players";
  reporter.publishing(
      {std::string("dry run: ") + (live ? "what players of releases/" + *live + " would download"
                                        : "the first release: what every player would download")});
  size_t files = 0;
  uint64_t bytes = 0;
  for (std::string_view category : orderedCategories) {
    auto found = offered.find(std::string(category));
    if (found == offered.end()) continue;
    uint64_t categoryBytes = 0;
    for (const FileEntry& entry : found->second)
      categoryBytes += fileSize(options.release, entry.Path);
    reporter.publishing({"  " + found->first + ": " + filesText(found->second.size()) + ", " +
                         formatBytes(categoryBytes, ByteUnits::kFittingUnit)});
    files += found->second.size();
    bytes += categoryBytes;
  }
  std::set<std::string> before, after;
  if (live) {
    Result<Manifest> liveManifest = readManifestFile(joinPath({liveDir, manifestFile()}));
    if (liveManifest.ok()) {
      for (const FileEntry& entry : *liveManifest) before.insert(entry.Path);
    }
  }
  for (const FileEntry& entry : *manifest) after.insert(entry.Path);
  if (live) {
    for (const std::string& path : after) {
      if (!before.contains(path)) reporter.publishing({"  new: " + jsonQuoted(path)});
    }
    for (const std::string& path : before) {
      if (!after.contains(path))
        reporter.publishing({"  removed: " + jsonQuoted(path) + " (players keep their copy)"});
    }
  }
  Counted counted{files, bytes};
  std::string withStore;
  if (const std::string storeDir = siteStore(options); !storeDir.empty()) {
    Result<StoreWriteCounts> fresh = newInStore(storeDir, options.release, offered);
    if (!fresh.ok())
      return failed("the dry run (the store)", fresh.error().message(), liveText(live));
    counted.store =
        Counted::Store{fresh->chunksWritten, fresh->indexesWritten, fresh->bytesWritten};
    reporter.publishing(
        {"  launchers built with the store: " + std::to_string(fresh->chunksWritten) +
         (fresh->chunksWritten == 1 ? " new chunk and " : " new chunks and ") +
         std::to_string(fresh->indexesWritten) +
         (fresh->indexesWritten == 1 ? " new index, " : " new indexes, ") +
         formatBytes(fresh->bytesWritten, ByteUnits::kFittingUnit) + " (compressed; " + storeDir +
         " has the rest)"});
    withStore = " without the store, " + formatBytes(fresh->bytesWritten, ByteUnits::kFittingUnit) +
                " with it";
  }
  reporter.counted(counted);
  reporter.publishing({"dry run: " + players + " would download " + filesText(files) + ", " +
                       formatBytes(bytes, ByteUnits::kFittingUnit) + withStore +
                       "; nothing was changed"});
  return OkStatus();
}

// The site's chunk store, SITE/store, when the publish is to write it: asked for, or
// already there (a store that missed a release would send store-mode launchers to fetch
// its files whole, and fail the verification); empty otherwise.
std::string siteStore(const PublishOptions& options) {
  const std::string dir = joinPath({options.site, kStore});
  struct stat st;
  return options.store || ::stat(dir.c_str(), &st) == 0 ? dir : "";
}

// Adds every file of the release at `dir`, as its manifest lists it, to the store: only
// what the store lacks is written. A file that is not what the manifest says fails it.
Status addReleaseToStore(const std::string& storeDir, const std::string& dir,
                         const std::string& manifestPath, StoreWriteCounts& counts) {
  std::error_code ec;
  fs::create_directories(storeDir, ec);
  ASSIGN_OR_RETURN(UniqueFd lock, lockStore(storeDir, /*exclusive=*/false),
                   "the store " + storeDir + " cannot be written");
  ASSIGN_OR_RETURN(Manifest manifest, readManifestFile(manifestPath));
  StoreWriter writer(storeDir);
  for (const FileEntry& entry : manifest) {
    std::optional<std::string> local = getLocalPath(dir, entry.Path);
    if (!local) continue;  // a path no launcher fetches
    ASSIGN_OR_RETURN(std::string hash, writer.add(*local));
    if (hash != entry.Hash) {
      return Error(ErrorKind::Digest, jsonQuoted(entry.Path) + " has SHA-256 " + hash +
                                          ", not the manifest's " + entry.Hash);
    }
  }
  RETURN_IF_ERROR(writer.finish());
  counts = writer.counts();
  return OkStatus();
}

std::string storeText(const std::string& storeDir, const StoreWriteCounts& counts) {
  return storeDir + " (" + std::to_string(counts.chunksWritten) + " new chunks, " +
         formatBytes(counts.bytesWritten, ByteUnits::kFittingUnit) + ")";
}

// Signs the manifest of releases/NAME when a key is given.
Status signRelease(const PublishOptions& options, const std::string& manifest, Reporter& reporter) {
  SignOptions sign;
  sign.manifest = manifest;
  sign.privateKey = options.privateKey;
  sign.expiresIn = options.expiresIn;
  // One more than the highest any release of the site carries: a rollback too must be
  // newer than what launchers have installed, or they refuse it.
  uint64_t highest = 0;
  for (const std::string& name : releaseNames(options.site)) {
    Result<uint64_t> number =
        signedSequence(joinPath({releasePath(options.site, name), manifestFile() + ".sig"}));
    if (number.ok()) highest = std::max(highest, *number);
  }
  sign.sequence = highest + 1;
  return signManifest(sign, reporter);
}

// Verifies the update address as a launcher built with the signing key would, and that
// it serves the manifest just switched to; nothing to do without an address.
Status verifyLive(const PublishOptions& options, const std::string& manifest,
                  const std::optional<std::string>& publicKey, Reporter& reporter) {
  VerifyOptions verify;
  verify.url = options.url;
  if (publicKey) verify.keyPems.push_back(*publicKey);
  verify.expectedManifest = manifest;
  return verifyRelease(verify, reporter);
}

// The public key of the signing key, to verify as launchers built with it will; none
// without a key.
Result<std::optional<std::string>> signingPublicKey(const PublishOptions& options,
                                                    const std::optional<std::string>& live,
                                                    Reporter& reporter) {
  if (options.privateKey.empty()) return std::optional<std::string>();
  Result<std::string> publicKey = publicKeyOf(options.privateKey);
  if (!publicKey.ok()) {
    reporter.failure(publicKey.error());
    return failed("the start", "the signing key is refused (above)", liveText(live));
  }
  return std::optional<std::string>(std::move(*publicKey));
}

// How a step of publish ended: the line that tells what it did, or why it failed.
struct StepOutcome {
  std::string done;
  std::optional<Error> failure = std::nullopt;
  bool causeAbove =
      false;              // the failure is told on lines of its own, before the one naming the step
  std::string part = {};  // the part of the step that failed, when it names one
};

StepOutcome stepFailed(Error why, std::string part = {}) {
  return {"", std::move(why), false, std::move(part)};
}

// A failure whose cause (the lines of `check`, `sign` or `verify`) is told first.
StepOutcome stepFailedAbove(Error cause) {
  return {"", std::move(cause), true};
}

// A step of publish: its name in a failure, what it does, and how it is put back when a
// later step fails.
struct Step {
  std::string name;
  std::function<StepOutcome()> run;
  // Puts back what the step changed, and says what players get now; none: nothing to put
  // back (what it made is not live, and left for the next publish or prune).
  std::function<std::string()> undo = {};
};

// Runs the steps in order, each told with its number as it is done. A step that fails
// ends the run: the steps done are undone, last first, and the failure names the step,
// why, and what players get now (`liveNow` when nothing was put back).
Status runSteps(const std::vector<Step>& steps, const std::string& liveNow, Reporter& reporter) {
  for (size_t i = 0; i < steps.size(); ++i) {
    StepOutcome outcome = steps[i].run();
    if (!outcome.failure) {
      reporter.step({i + 1, steps.size(), outcome.done});
      continue;
    }
    std::string now = liveNow;
    for (size_t j = i; j-- > 0;) {
      if (steps[j].undo) now = steps[j].undo();
    }
    const std::string at = "step " + std::to_string(i + 1) + " of " + std::to_string(steps.size()) +
                           " (" + (outcome.part.empty() ? steps[i].name : outcome.part) + ")";
    if (outcome.causeAbove) return failedAbove(at, *outcome.failure, now, reporter);
    return failed(at, outcome.failure->message(), now);
  }
  return OkStatus();
}

// Copies the release folder into the site under a name of its own, sharing the live
// release's unchanged files, and only then gives it its name.
StepOutcome copyStep(const PublishOptions& options, const std::optional<std::string>& live,
                     const std::string& finalDir, const std::string& copyDir) {
  std::error_code ec;
  fs::create_directories(releasePath(options.site, ""), ec);
  fs::remove_all(copyDir, ec);
  const std::optional<std::string> liveDir =
      live ? std::optional(releasePath(options.site, *live)) : std::nullopt;
  Result<Copied> copied =
      copyRelease(options.release, copyDir, liveDir,
                  liveDir ? manifestHashes(*liveDir) : std::map<std::string, std::string>{});
  if (!copied.ok()) {
    fs::remove_all(copyDir, ec);
    return stepFailed(copied.error());
  }
  if (::rename(copyDir.c_str(), finalDir.c_str()) != 0) {
    const Error error = systemError("rename", copyDir, errno);
    fs::remove_all(copyDir, ec);
    return stepFailed(error);
  }
  return {
      "copied " + options.release + " into " + finalDir + ": " + filesText(copied->copied) +
      " copied" +
      (live ? ", " + filesText(copied->linked) + " shared with releases/" + *live + " (hard links)"
            : "")};
}

// Signs the release's manifest when a key is given: `again` for one signed before.
Step signStep(const PublishOptions& options, const std::string& manifest, bool again,
              Reporter& reporter) {
  return {"sign", [&options, &manifest, again, &reporter]() -> StepOutcome {
            if (options.privateKey.empty()) {
              return {again ? "not signed again (no --key)"
                            : "not signed (no --key): only launchers built without a public key "
                              "take it"};
            }
            if (Status signedIt = signRelease(options, manifest, reporter); !signedIt.ok()) {
              return stepFailedAbove(signedIt.error());
            }
            return {std::string(again ? "signed it again with " : "signed it with ") +
                    options.privateKey};
          }};
}

TufSignOptions tufOptions(const PublishOptions& options, const std::string& manifest) {
  TufSignOptions tuf;
  tuf.site = options.site;
  tuf.keys = options.tufKeys;
  tuf.manifest = manifest;
  tuf.product = options.tufProduct;
  tuf.timestampExpiresIn = options.timestampExpiresIn.value_or(kTufTimestampLifetime);
  tuf.metadataExpiresIn = options.metadataExpiresIn.value_or(kTufMetadataLifetime);
  return tuf;
}

// Signs the release metadata for the manifest with --keys: the files no version names
// yet are written, the rest wait for the switch.
Step tufSignStep(const PublishOptions& options, const std::string& manifest,
                 std::optional<PreparedTufRelease>& prepared) {
  return {"sign the release metadata", [&options, &manifest, &prepared]() -> StepOutcome {
            Result<PreparedTufRelease> made = prepareTufRelease(tufOptions(options, manifest));
            if (!made.ok()) return stepFailed(made.error());
            prepared = std::move(*made);
            return {"signed the release metadata in " + prepared->tufDir + ": " +
                    prepared->summary + "; it goes live with the switch"};
          }};
}

// After a failure past the switch: the release metadata signed anew for the release live
// before, one version up (launchers refuse to go back a version).
std::string resignLive(const PublishOptions& options, const std::optional<std::string>& live) {
  if (!live) return "; the release metadata still names the release: publish again";
  const std::string manifest = joinPath({releasePath(options.site, *live), manifestFile()});
  Result<PreparedTufRelease> again = prepareTufRelease(tufOptions(options, manifest));
  Status done = again.ok() ? putTufLive(*again) : Status(again.error());
  if (!done.ok()) {
    return "; signing the release metadata for it again failed too: " + done.error().message();
  }
  return "; the release metadata names it again";
}

// Points SITE/current at the release, and puts the release metadata signed for it live
// at the same moment; undone by switching back to the one live before.
Step switchStep(const PublishOptions& options, const std::optional<std::string>& live,
                const std::string& name, bool back, const std::optional<PreparedTufRelease>& tuf) {
  auto putLive = [&tuf]() -> std::string {
    if (!tuf) return "";
    if (Status put = putTufLive(*tuf); !put.ok()) return put.error().message();
    return "";
  };
  const std::string metadata = options.tufKeys.empty() ? "" : ", with its release metadata";
  // A rollback to the live release itself (to sign it again) switches nothing: telling
  // it as a switch named the same release twice.
  if (live && *live == name) {
    return {"switch", [&options, &name, putLive, metadata]() -> StepOutcome {
              if (std::string failed = putLive(); !failed.empty()) {
                return stepFailed(Error(failed));
              }
              return {"left " + joinPath({options.site, kCurrent}) + " at releases/" + name +
                      ", the live release" + metadata};
            }};
  }
  return {"switch",
          [&options, &live, &name, back, putLive, metadata]() -> StepOutcome {
            if (Status switched = switchTo(options.site, name); !switched.ok()) {
              return stepFailed(switched.error());
            }
            if (std::string failed = putLive(); !failed.empty()) {
              return stepFailed(Error(failed + "; " + switchBack(options.site, live)));
            }
            return {"switched " + joinPath({options.site, kCurrent}) + (back ? " back" : "") +
                    " to releases/" + name + (live ? " (was releases/" + *live + ")" : "") +
                    metadata};
          },
          [&options, &live] {
            std::string now = switchBack(options.site, live);
            if (!options.tufKeys.empty()) now += resignLive(options, live);
            return now;
          }};
}

// Verifies the update address once live, when one is given; `done` says how.
void addVerifyStep(std::vector<Step>& steps, const PublishOptions& options,
                   const std::string& manifest, const std::optional<std::string>& publicKey,
                   std::string done, Reporter& reporter) {
  if (options.url.empty()) return;
  steps.push_back(
      {"verify " + options.url,
       [&options, &manifest, &publicKey, done = std::move(done), &reporter]() -> StepOutcome {
         if (!options.tufKeys.empty()) {
           TufVerifyOptions tuf;
           tuf.url = options.url;
           tuf.root = joinPath({options.tufKeys, "1.root.json"});
           tuf.product = options.tufProduct.value_or("");
           if (Status verified = verifyTufRepository(tuf, reporter); !verified.ok()) {
             return stepFailedAbove(verified.error());
           }
           if (!publicKey) return {done + " and its release metadata"};
         }
         if (Status verified = verifyLive(options, manifest, publicKey, reporter); !verified.ok()) {
           return stepFailedAbove(verified.error());
         }
         return {done};
       }});
}

// The steps are done: what is live, and whether it was verified.
Status tellLive(const PublishOptions& options, const std::string& name, Reporter& reporter) {
  Counted counted;
  const std::string dir = releasePath(options.site, name);
  if (Result<Manifest> manifest = readManifestFile(joinPath({dir, manifestFile()}));
      manifest.ok()) {
    counted.files = manifest->size();
    for (const FileEntry& entry : *manifest) counted.bytes += fileSize(dir, entry.Path);
  }
  reporter.counted(counted);
  if (options.url.empty()) {
    reporter.publishing({"live: releases/" + name +
                         "; not verified (give --url with the update address to verify it as "
                         "launchers will)"});
  } else {
    reporter.publishing({"live: releases/" + name});
  }
  return OkStatus();
}

// Fails, naming the start, unless `options.release` passes every rule of a release.
Status checkReleaseFolder(const PublishOptions& options, const std::optional<std::string>& live,
                          const std::string& storeDir, Reporter& reporter) {
  MakeOptions release{options.release, "", "", options.allowNoProgram, storeDir};
  if (Status usable = checkRelease(release, reporter); !usable.ok()) {
    reporter.failure(usable.error());
    return failed("the start", options.release + " is no release (above)", liveText(live));
  }
  return OkStatus();
}

Status publishNew(const PublishOptions& options, const std::optional<std::string>& live,
                  Reporter& reporter) {
  const std::string name = options.name.value_or(nextNumber(releaseNames(options.site)));
  const std::string finalDir = releasePath(options.site, name);
  const std::string copyDir = releasePath(options.site, "." + name + ".partial");
  const std::string manifest = joinPath({finalDir, manifestFile()});
  if (struct stat st; ::lstat(finalDir.c_str(), &st) == 0) {
    return failed("the start", finalDir + " exists; every release needs a new name",
                  liveText(live));
  }
  ASSIGN_OR_RETURN(std::optional<std::string> publicKey, signingPublicKey(options, live, reporter));
  const std::string storeDir = siteStore(options);
  RETURN_IF_ERROR(checkReleaseFolder(options, live, storeDir, reporter));

  std::vector<Step> steps;
  steps.push_back({"copy", [&] { return copyStep(options, live, finalDir, copyDir); }});
  // The store gets the release's chunks and indexes in the same read that hashes each
  // file; a store-mode launcher finds them all once the switch is made.
  steps.push_back(
      {storeDir.empty() ? "make the manifest" : "make the manifest and add it to the store",
       [&]() -> StepOutcome {
         if (Status made =
                 makeManifest({finalDir, "", manifest, options.allowNoProgram, storeDir}, reporter);
             !made.ok()) {
           return stepFailedAbove(made.error());
         }
         return {"made " + manifest +
                 (storeDir.empty() ? "" : " and added the release to the store " + storeDir)};
       }});
  steps.push_back(
      {"check it against the copy", [&]() -> StepOutcome {
         if (Status checked = checkManifest({manifest, finalDir, false}, reporter); !checked.ok()) {
           return stepFailedAbove(checked.error());
         }
         return {"checked the manifest against " + finalDir};
       }});
  steps.push_back(signStep(options, manifest, /*again=*/false, reporter));
  std::optional<PreparedTufRelease> tuf;
  if (!options.tufKeys.empty()) steps.push_back(tufSignStep(options, manifest, tuf));
  steps.push_back(switchStep(options, live, name, /*back=*/false, tuf));
  addVerifyStep(
      steps, options, manifest, publicKey,
      "verified " + options.url +
          (publicKey ? " as launchers built with the signing key will" : " as launchers will"),
      reporter);
  RETURN_IF_ERROR(runSteps(steps, liveText(live), reporter));
  return tellLive(options, name, reporter);
}

// Checks the earlier release against its folder, and adds it to the site's store when
// the site has one: a release published before the store began, or one a collection left
// out.
StepOutcome checkEarlierStep(const PublishOptions& options, const std::string& dir,
                             const std::string& manifest, Reporter& reporter) {
  if (Status checked = checkManifest({manifest, dir, false}, reporter); !checked.ok()) {
    return stepFailedAbove(checked.error());
  }
  const std::string done = "checked " + manifest + " against " + dir;
  const std::string storeDir = siteStore(options);
  if (storeDir.empty()) return {done};
  StoreWriteCounts counts;
  if (Status added = addReleaseToStore(storeDir, dir, manifest, counts); !added.ok()) {
    return stepFailed(added.error(), "add " + dir + " to the store");
  }
  return {done + "; in the store " + storeText(storeDir, counts)};
}

Status rollBack(const PublishOptions& options, const std::optional<std::string>& live,
                Reporter& reporter) {
  const std::string& name = *options.rollback;
  const std::string dir = releasePath(options.site, name);
  const std::string manifest = joinPath({dir, manifestFile()});
  ASSIGN_OR_RETURN(std::optional<std::string> publicKey, signingPublicKey(options, live, reporter));
  if (struct stat st; ::stat(manifest.c_str(), &st) != 0) {
    return failed("the start", "there is no release " + dir + " with a manifest", liveText(live));
  }
  std::vector<Step> steps;
  steps.push_back(
      {"check " + dir, [&] { return checkEarlierStep(options, dir, manifest, reporter); }});
  steps.push_back(signStep(options, manifest, /*again=*/true, reporter));
  std::optional<PreparedTufRelease> tuf;
  if (!options.tufKeys.empty()) steps.push_back(tufSignStep(options, manifest, tuf));
  steps.push_back(switchStep(options, live, name, /*back=*/true, tuf));
  addVerifyStep(steps, options, manifest, publicKey, "verified " + options.url, reporter);
  RETURN_IF_ERROR(runSteps(steps, liveText(live), reporter));
  return tellLive(options, name, reporter);
}

// Whether the release folder `name` has its manifest: one without is a publish that failed
// before it was made (or one still making it), which nothing serves and no rollback takes.
bool hasManifest(const PublishOptions& options, const std::string& name) {
  const std::string manifest = joinPath({releasePath(options.site, name), manifestFile()});
  struct stat st;
  return ::stat(manifest.c_str(), &st) == 0;
}

Status prune(const PublishOptions& options, const std::optional<std::string>& live,
             Reporter& reporter) {
  const std::vector<std::string> names = releaseNames(options.site);
  const size_t keep = *options.prune;
  // The last KEEP releases that have a manifest stay: a failed publish's folder counted
  // among them would leave fewer releases to switch back to than asked for. A folder
  // without one goes once KEEP releases are newer than it; a newer one may be a publish
  // still under way.
  std::vector<bool> goes(names.size(), false);
  for (size_t i = names.size(), newer = 0; i-- > 0;) {
    goes[i] = newer >= keep && !(live && names[i] == *live);
    if (hasManifest(options, names[i])) ++newer;
  }
  size_t removed = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!goes[i]) continue;
    std::error_code ec;
    fs::remove_all(releasePath(options.site, names[i]), ec);
    if (ec) {
      return failed("prune",
                    "cannot remove " + releasePath(options.site, names[i]) + ": " + ec.message(),
                    liveText(live));
    }
    reporter.publishing({"removed releases/" + names[i]});
    ++removed;
  }
  // Copies that a publish killed midway left behind.
  std::error_code ec;
  for (fs::directory_iterator it(releasePath(options.site, ""), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.starts_with(".") && name.ends_with(".partial")) {
      std::error_code removeError;
      fs::remove_all(it->path(), removeError);
      if (!removeError) reporter.publishing({"removed the unfinished copy releases/" + name});
    }
  }
  std::string kept;
  GcOptions gc;
  for (const std::string& name : releaseNames(options.site)) {
    kept += (kept.empty() ? "" : ", ") + name;
    if (hasManifest(options, name)) {
      gc.keep.push_back(joinPath({releasePath(options.site, name), manifestFile()}));
    }
  }
  reporter.publishing({"pruned " + std::to_string(removed) +
                       (removed == 1 ? " release" : " releases") + "; kept " +
                       (kept.empty() ? "none" : kept) + (live ? " (live: " + *live + ")" : "")});
  // What the removed releases alone used goes from the store; the kept ones stay whole.
  gc.store = siteStore(options);
  if (!gc.store.empty()) {
    if (Status collected = collectGarbage(gc, reporter); !collected.ok()) {
      return failedAbove("prune (collect the store " + gc.store + ")", collected.error(),
                         liveText(live), reporter);
    }
    reporter.publishing(
        {"collected the store " + gc.store + ": what only removed releases used is gone"});
  }
  return OkStatus();
}

}  // namespace

Status checkReleaseName(const std::string& name) {
  if (name.empty() || name.size() > 100) return Error("a release name has 1 to 100 characters");
  if (name.front() == '.' || name.front() == '-') {
    return Error("a release name starts with a letter or digit");
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return Error("a release name holds only letters, digits, '.', '_' and '-'");
  }
  return OkStatus();
}

Status publishRelease(const PublishOptions& options, Reporter& reporter) {
  struct stat st;
  if (::stat(options.site.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("the site " + options.site + " is not a folder (make it first)");
  }
  Result<UniqueFd> lock = lockSite(options.site);
  if (!lock.ok()) return failed("the start", lock.error().message(), "nothing was changed");
  Result<std::optional<std::string>> live = liveRelease(options.site);
  if (!live.ok()) return failed("the start", live.error().message(), "nothing was changed");
  if (options.prune) return prune(options, *live, reporter);
  if (options.rollback) return rollBack(options, *live, reporter);
  if (options.dryRun) return dryRun(options, *live, reporter);
  return publishNew(options, *live, reporter);
}

}  // namespace tovin::tools
