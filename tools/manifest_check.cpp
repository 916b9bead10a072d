/*
 * Implements the manifest check. It decodes the file with the launcher's decoder and then reports,
 * per entry, paths the launcher skips, hashes that can never match and entries that land on the
 * same file. With --against, it takes the update set the launcher would compute for that folder,
 * adds workspace files whose content differs and files the manifest does not list, and summarises
 * what would be offered. The file count and the byte total go to the reporter and are flushed
 * before a disagreement turns into the returned error. Entries-only mode prints the decoded pairs
 * and stops there.
 */
#include "manifest_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/status_macros.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "fs/tree_walk.h"
#include "json_text.h"
#include "manifest_make.h"
#include "release/check.h"
#include "release/manifest.h"
#include "reporter.h"

namespace fs = std::filesystem;

namespace tovin::tools {
namespace {

// Stands in for an install folder where only the mapping of names matters.
constexpr std::string_view kSomeInstallDir = "/install";

// The decoder's own error, named after the file that was given.
Result<Manifest> readManifest(int fd, const std::string& file) {
  // The decoder pulls its input through the callback, which reads more of `fd` each time; on
  // failure the decoder's error is wrapped with the file's name.
  ASSIGN_OR_RETURN(Manifest manifest, decodeManifest([&](char* buffer, size_t size) {
                     return readSome(fd, buffer, size, file);
                   }),
                   file + ": the launcher could not decode it");
  return manifest;
}

// A digest text can only ever be 64 lowercase hexadecimal digits.
bool canMatch(std::string_view hash) {
  return hash.size() == 64 && text::isLowerHex(hash);
}

std::string entryList(const std::vector<size_t>& numbers) {
  std::string text;
  // Joins the numbers with ", ": {2, 5} gives "2, 5", and no numbers give empty text.
  for (size_t n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

// What the launcher makes of the entries on their own: skipped paths, hashes that can
// never match, entries that end in the same file.
void reportEntries(const Manifest& manifest, Reporter& reporter) {
  reporter.result({"entries: " + std::to_string(manifest.size())});
  // Entries that end in the same local file, by that file, in order of first sight.
  std::map<std::string, std::vector<size_t>> byLocalFile;
  std::vector<std::string> localOrder;
  for (size_t i = 0; i < manifest.size(); ++i) {
    const FileEntry& entry = manifest[i];
    const std::string path = jsonQuoted(entry.Path);
    // Mapping against a fixed folder only tells whether the path lands inside an install folder.
    // When it does not, skipReason, given the same path, is sure to hold a reason, so it is
    // dereferenced.
    std::optional<std::string> local = getLocalPath(kSomeInstallDir, entry.Path);
    if (!local) {
      reporter.result(
          {"skipped, " + *skipReason(entry.Path) + ": entry " + std::to_string(i + 1) + " " + path,
           Problem::Entry});
      continue;
    }
    // An entry with a bad hash is still mapped, so it also takes part in the duplicate search
    // below.
    if (!canMatch(entry.Hash)) {
      reporter.result({"hash can never match (not 64 lowercase hexadecimal digits): entry " +
                           std::to_string(i + 1) + " " + path + " " + jsonQuoted(entry.Hash),
                       Problem::Entry});
    }
    // Keyed by the local file; the first entry seen for a file records the reporting order, and
    // entry numbers are 1-based.
    auto& numbers = byLocalFile[*local];
    if (numbers.empty()) localOrder.push_back(*local);
    numbers.push_back(i + 1);
  }
  for (const std::string& local : localOrder) {
    const std::vector<size_t>& numbers = byLocalFile[local];
    if (numbers.size() < 2) continue;
    std::string paths;
    for (size_t n : numbers) {
      const std::string quoted = jsonQuoted(manifest[n - 1].Path);
      // Entries that repeat the same path text are named once among the paths, though each of
      // their numbers is listed.
      if (paths.find(quoted) == std::string::npos) paths += (paths.empty() ? "" : ", ") + quoted;
    }
    reporter.result(
        {"duplicate path: entries " + entryList(numbers) + " name the same file " + paths,
         Problem::Entry});
  }
}

// Names every path where `dir` and the manifest disagree and returns how many there
// are: a listed file missing or with other content, and a file the manifest does not
// list (players would never receive it). `manifestFile` is left out of the walk.
size_t reportDifferences(const Manifest& manifest, const UpdateSet& offered, const std::string& dir,
                         const std::optional<struct stat>& manifestFile, Reporter& reporter) {
  // Path and hash pairs the launcher would offer for download, which are the listed files missing
  // or stale in `dir`; the views point into `offered`, which outlives the set.
  std::set<std::pair<std::string_view, std::string_view>> outdated;
  for (const auto& [category, entries] : offered) {
    for (const FileEntry& entry : entries) outdated.emplace(entry.Path, entry.Hash);
  }
  // The launcher never hashes a workspace file that exists, but a release whose copy
  // differs from the manifest would fail every new player's download of it. They are
  // hashed together, on the check's threads.
  std::vector<std::string> workspaceFiles;
  // The same filter as the loop below, in the same manifest order, so that loop can take each
  // workspace hash by a running index; if the two filters differ, the hashes pair with the wrong
  // entries.
  for (const FileEntry& entry : manifest) {
    std::optional<std::string> local = getLocalPath(dir, entry.Path);
    if (local && entry.Path.starts_with("workspace/") &&
        !outdated.contains({entry.Path, entry.Hash})) {
      workspaceFiles.push_back(*local);
    }
  }
  const std::vector<Result<std::string>> workspaceHashes =
      calculateFileHashes(workspaceFiles, hashPoolFor(dir));
  size_t differences = 0, nextWorkspaceHash = 0;
  std::set<std::string> listedFiles;
  for (const FileEntry& entry : manifest) {
    std::optional<std::string> local = getLocalPath(dir, entry.Path);
    if (!local) continue;
    listedFiles.insert(*local);
    bool differs = outdated.contains({entry.Path, entry.Hash});
    if (!differs && entry.Path.starts_with("workspace/")) {
      const Result<std::string>& hash = workspaceHashes[nextWorkspaceHash++];
      // A workspace file that could not be hashed counts as differing.
      differs = !hash.ok() || *hash != entry.Hash;
    }
    if (!differs) continue;
    ++differences;
    struct stat st;
    // Only a stat that fails with ENOENT reports "missing"; any other failure, or a file with
    // other content, reports "differs".
    const bool missing = ::stat(local->c_str(), &st) != 0 && errno == ENOENT;
    reporter.result({std::string(missing ? "missing" : "differs from the manifest") + ": " +
                         jsonQuoted(entry.Path),
                     Problem::Mismatch});
  }

  std::vector<std::string> unlisted;
  // Collects regular files in `dir` that no listed entry maps to. It skips folders, entries whose
  // stat failed, the manifest itself (matched by its stat) and the launcher's own file names.
  const Status walked = walkTree(dir, [&](const TreeEntry& entry) -> Result<WalkStep> {
    if (entry.statErrno != 0 || S_ISDIR(entry.st.st_mode)) return WalkStep::kGoOn;
    if (manifestFile && sameFile(entry.st, *manifestFile)) return WalkStep::kGoOn;
    if (launcherOwnFile(entry.relative)) return WalkStep::kGoOn;
    if (!listedFiles.contains(entry.path)) unlisted.push_back(entry.relative);
    return WalkStep::kGoOn;
  });
  // A folder that cannot be read counts as one difference, so the check fails.
  if (!walked.ok()) {
    reporter.result({"cannot read the folder " + jsonQuoted(dir) + ": " +
                         std::generic_category().message(walked.error().sysErrno()),
                     Problem::Disk});
    ++differences;
  }
  std::sort(unlisted.begin(), unlisted.end());
  for (const std::string& path : unlisted) {
    reporter.result({"not in the manifest: " + jsonQuoted(path), Problem::Unlisted});
  }
  return differences + unlisted.size();
}

// Prints one line per offered category, in the fixed category order, with "(1 file)" or "(N
// files)"; an empty set gives a single "nothing" line.
void reportOffer(const UpdateSet& updates, const std::string& installDir, Reporter& reporter) {
  const std::string quotedDir = jsonQuoted(installDir);
  if (updates.empty()) {
    reporter.result({"would offer against " + quotedDir + ": nothing, every file is current"});
  }
  for (std::string_view category : orderedCategories) {
    auto found = updates.find(std::string(category));
    if (found == updates.end()) continue;
    const size_t count = found->second.size();
    reporter.result({"would offer against " + quotedDir + ": " + found->first + " (" +
                     std::to_string(count) + (count == 1 ? " file)" : " files)")});
  }
}

}  // namespace

Result<Manifest> readManifestFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor is closed whether or not the decode succeeded.
  if (fd < 0) return systemError("open", path, errno);
  Result<Manifest> manifest = readManifest(fd, path);
  ::close(fd);
  return manifest;
}

// When the path maps inside the folder there is no reason. Otherwise the platform prefix is
// removed, and a path that joins to the install folder itself names it, while any other leaves it.
std::optional<std::string> skipReason(std::string_view path) {
  if (getLocalPath(kSomeInstallDir, path)) return std::nullopt;
  const std::string prefix = std::string(platformName) + "/";
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return joinPath({kSomeInstallDir, path}) == kSomeInstallDir ? "names the install folder"
                                                              : "leaves the install folder";
}

Status checkManifest(const CheckOptions& options, Reporter& reporter) {
  // Resolved before anything is printed: a relative folder needs the working folder,
  // which may have gone.
  std::optional<std::string> dir;
  // The folder is made absolute and checked to be a folder before any output, so a bad --against
  // gives a usage error without a partial report.
  if (options.against) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(*options.against, ec);
    if (ec) return Error("cannot resolve the folder " + *options.against + ": " + ec.message());
    dir = cleanPath(absolute.string());
    struct stat st;
    if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error(ErrorKind::Usage, "--against " + *options.against + ": there is no such folder");
    }
  }
  const int fd = ::open(options.manifest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", options.manifest, errno);
  std::optional<struct stat> manifestStat;
  // The manifest's stat lets the walk leave out the manifest file when it lies inside the folder;
  // if fstat fails, nothing is left out.
  if (struct stat st; ::fstat(fd, &st) == 0) manifestStat = st;
  Result<Manifest> manifest = readManifest(fd, options.manifest);
  ::close(fd);
  if (!manifest.ok()) return manifest.error();
  // Entries-only prints each decoded path and hash pair and skips every check, --against included.
  if (options.entriesOnly) {
    for (const FileEntry& entry : *manifest) {
      reporter.result({"[" + jsonQuoted(entry.Path) + ", " + jsonQuoted(entry.Hash) + "]"});
    }
    return reporter.flush();
  }
  reportEntries(*manifest, reporter);
  size_t differences = 0;
  if (dir) {
    const UpdateSet offered = categorizeFilesForUpdate(*manifest, *dir);
    differences = reportDifferences(*manifest, offered, *dir, manifestStat, reporter);
    reportOffer(offered, *dir, reporter);
  }
  // Bytes are summed only from regular files in the --against folder; without it, or for a missing
  // file, nothing is added.
  Counted counted{manifest->size(), 0};
  for (const FileEntry& entry : *manifest) {
    std::optional<std::string> local = dir ? getLocalPath(*dir, entry.Path) : std::nullopt;
    struct stat st;
    if (local && ::stat(local->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      counted.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  reporter.counted(counted);
  // Flushed first, so the whole report is out before the disagreement error. Differences can only
  // be above zero when --against was given, so `against` is set here.
  RETURN_IF_ERROR(reporter.flush());
  if (differences > 0) {
    return Error(options.manifest + " does not agree with " + *options.against + ": " +
                 std::to_string(differences) +
                 (differences == 1 ? " path differs" : " paths differ"));
  }
  return OkStatus();
}

}  // namespace tovin::tools
