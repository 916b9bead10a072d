#include "manifest_make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/status_macros.h"
#include "base/utf8.h"
#include "command_status.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "fs/tree_walk.h"
#include "json_text.h"
#include "release/check.h"
#include "release/installed_release.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "reporter.h"
#include "store/names.h"
#include "store_write.h"

namespace fs = std::filesystem;

namespace tovin::tools {
namespace {

struct ReleaseFile {
  std::string path;   // relative, '/'-separated, without the prefix
  std::string local;  // where to read it
  uint64_t size = 0;
};

void refuse(Reporter& reporter, const std::string& path, const std::string& why) {
  reporter.aside({"refused " + jsonQuoted(path) + ": " + why, Problem::Refused});
}

// Every regular file below `dir` but the store `store` (when it is there); each file that
// refuses the release is named on standard error as it is found. With a store, no path may
// begin where the store is served.
Result<std::vector<ReleaseFile>> listRelease(const fs::path& dir,
                                             const std::optional<struct stat>& output,
                                             const std::optional<struct stat>& store,
                                             bool withStore, const std::string& prefix,
                                             Reporter& reporter) {
  std::vector<ReleaseFile> files;
  bool refused = false;
  std::optional<Error> unexamined;  // an entry lstat failed on, which ends the walk
  const Status walked = walkTree(dir.native(), [&](const TreeEntry& entry) -> Result<WalkStep> {
    const std::string& relative = entry.relative;
    const struct stat& st = entry.st;
    if (entry.statErrno != 0)
      return *(unexamined = systemError("lstat", entry.path, entry.statErrno));
    if (S_ISDIR(st.st_mode)) {
      if (store && st.st_dev == store->st_dev && st.st_ino == store->st_ino) {
        reporter.aside({"left out " + relative + "/: it is the chunk store"});
        return WalkStep::kSkipFolder;
      }
      return WalkStep::kGoOn;
    }
    if (S_ISLNK(st.st_mode)) {
      refuse(reporter, relative,
             "it is a symbolic link; a release holds only regular files and folders, and a "
             "link is not followed");
      refused = true;
      return WalkStep::kGoOn;
    }
    if (!S_ISREG(st.st_mode)) {
      refuse(reporter, relative, "it is not a regular file (a device, pipe or socket)");
      refused = true;
      return WalkStep::kGoOn;
    }
    if (output && st.st_dev == output->st_dev && st.st_ino == output->st_ino) {
      return WalkStep::kGoOn;
    }
    if (auto why = launcherOwnFile(relative)) {
      reporter.aside({"left out " + relative + ": " + *why});
      return WalkStep::kGoOn;
    }
    if (Status servable = checkServableName(relative); !servable.ok()) {
      refuse(reporter, relative, servable.error().message());
      refused = true;
      return WalkStep::kGoOn;
    }
    if (withStore && (prefix + relative).starts_with(store::kStoreFolder)) {
      refuse(reporter, relative, "its address begins with store/, where the chunk store is served");
      refused = true;
      return WalkStep::kGoOn;
    }
    files.push_back({relative, entry.path, static_cast<uint64_t>(st.st_size)});
    return WalkStep::kGoOn;
  });
  if (unexamined) return *unexamined;
  if (!walked.ok()) {
    return Error(ErrorKind::Disk, "cannot read the release folder " + dir.native() + ": " +
                                      std::generic_category().message(walked.error().sysErrno()));
  }
  if (refused) return reportedFailure();
  return files;
}

// Shows how far hashing has come, at most once a second and only once it takes a while.
class Progress {
 public:
  Progress(size_t files, uint64_t bytes, Reporter& reporter)
      : files_(files), bytes_(bytes), reporter_(reporter) {}
  void done(uint64_t size) {
    ++doneFiles_;
    doneBytes_ += size;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    char text[96];
    std::snprintf(text, sizeof text, "hashed %zu of %zu files (%s of %s)", doneFiles_, files_,
                  formatBytes(doneBytes_, ByteUnits::kMebibytesBare).c_str(),
                  formatBytes(bytes_).c_str());
    reporter_.aside({text});
  }

 private:
  size_t files_, doneFiles_ = 0;
  uint64_t bytes_, doneBytes_ = 0;
  Reporter& reporter_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// What makes `dir` a launcher folder rather than a release: the install folder or the
// launcher's executable in it.
std::optional<std::string> launcherFolder(const std::string& dir) {
  struct stat st;
  if (::stat(joinPath({dir, installFolderName}).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::string(installFolderName) + "/";
  }
  if (::stat(joinPath({dir, "launcher"}).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return "the launcher";
  }
  return std::nullopt;
}

// Whether the manifest lists the file that the launcher starts.
bool startsProgram(const std::vector<ReleaseFile>& files, const std::string& prefix) {
  constexpr std::string_view kSomeInstallDir = "/install";
  const std::string program = joinPath({kSomeInstallDir, mainExecutable});
  for (const ReleaseFile& file : files) {
    if (getLocalPath(kSomeInstallDir, prefix + file.path) == program) return true;
  }
  return false;
}

// The folder below `dir` that holds the program at its top, nearest first: what the
// publisher most likely meant to give (a build's dist/, say).
std::optional<std::string> programFolder(const std::vector<ReleaseFile>& files,
                                         const std::string& dir) {
  // Appended, not joined to a literal: GCC 12 at -O3 warns (-Wrestrict) about that, a
  // false positive that stops -Werror builds.
  std::string tail(1, '/');
  tail += mainExecutable;
  std::optional<std::string> nearest;
  for (const ReleaseFile& file : files) {
    if (!file.path.ends_with(tail)) continue;
    const std::string folder = file.path.substr(0, file.path.size() - tail.size());
    if (!nearest || std::count(folder.begin(), folder.end(), '/') <
                        std::count(nearest->begin(), nearest->end(), '/')) {
      nearest = folder;
    }
  }
  if (!nearest) return std::nullopt;
  return joinPath({dir, *nearest});
}

// The signature beside the manifest written signs other bytes: every launcher with a
// key would refuse the pair, so it goes, and the publisher hears so.
Status removeStaleSignature(const std::string& manifest, std::string_view text,
                            Reporter& reporter) {
  const std::string sigPath = manifest + ".sig";
  Result<std::string> sig = readSmallFile(sigPath, kMaxSignatureBytes, "too large");
  if (!sig.ok() && sig.error().sysErrno() == ENOENT) return OkStatus();
  Sha256 sha;
  sha.update(text.data(), text.size());
  Result<std::string> digest = sha.finishHex();
  Result<SignatureFile> parsed =
      sig.ok() ? parseSignatureFile(*sig) : Result<SignatureFile>(sig.error());
  if (parsed.ok() && digest.ok() && parsed->statement.length == text.size() &&
      parsed->statement.sha256 == *digest) {
    return OkStatus();
  }
  if (::unlink(sigPath.c_str()) != 0 && errno != ENOENT) {
    return wrapError(sigPath + " does not sign the manifest written, and it could not be removed",
                     systemError("unlink", sigPath, errno));
  }
  reporter.aside({"removed " + sigPath +
                  ": it signed another manifest, and launchers with a key would refuse the "
                  "pair; sign the new manifest (tovin-manifest sign)"});
  return OkStatus();
}

}  // namespace

std::optional<std::string> launcherOwnFile(std::string_view path) {
  if (path == manifestFile() || path == manifestFile() + ".sig") {
    return "it is the name of the manifest or its signature";
  }
  if (path == installedReleaseFile) return "it is the launcher's record of the release installed";
  return std::nullopt;
}

Status checkServableName(std::string_view path) {
  if (!text::isUtf8(path)) {
    return Error("its name is not valid UTF-8, so the manifest cannot name it");
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return Error("its name holds a control character");
    // The launcher's URL rules: '?' starts a query, '#' ends the URL, and '%' is an
    // escape that the server would decode into another name.
    if (c == '?' || c == '#' || c == '%') {
      return Error(std::string("its name holds '") + static_cast<char>(c) +
                   "', which the launcher's request URL would not carry as written");
    }
  }
  return OkStatus();
}

namespace {

// Every file of the release, sorted by path, once the folder passes every rule of a
// release.
Result<std::vector<ReleaseFile>> releaseFiles(const MakeOptions& options, Reporter& reporter) {
  struct stat st;
  if (::stat(options.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error(options.dir + " is not a folder");
  }
  if (auto holds = launcherFolder(options.dir)) {
    std::string instead = "the release folder, whose contents become Tovin/";
    if (*holds == "Tovin/") instead += " (here " + joinPath({options.dir, installFolderName}) + ")";
    return Error("refused " + options.dir + ": it is a launcher folder (it holds " + *holds +
                 ") and no launcher could use its paths; give " + instead);
  }
  std::optional<struct stat> output;
  if (struct stat out; !options.output.empty() && ::stat(options.output.c_str(), &out) == 0) {
    output = out;
  }
  // "rel/" and "rel" must give the same relative names.
  fs::path root = fs::path(options.dir).lexically_normal();
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) {
    root = root.parent_path();
  }
  // A store inside the release folder is left out of it, once it exists.
  std::optional<struct stat> store;
  if (struct stat dir; !options.store.empty() && ::stat(options.store.c_str(), &dir) == 0) {
    store = dir;
  }
  ASSIGN_OR_RETURN(
      std::vector<ReleaseFile> files,
      listRelease(root, output, store, !options.store.empty(), options.prefix, reporter));
  std::sort(files.begin(), files.end(),
            [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });

  if (!options.allowNoProgram && !startsProgram(files, options.prefix)) {
    const std::optional<std::string> folder =
        options.prefix.empty() ? programFolder(files, options.dir) : std::nullopt;
    const std::string instead =
        folder ? "give " + *folder + ", which holds it,"
               : "give the folder whose top holds your program's executable \"" +
                     std::string(mainExecutable) + "\",";
    return Error("refused " + options.dir + ": it has no \"" + options.prefix +
                 std::string(mainExecutable) +
                 "\" at its top, so launchers would have no program to start; " + instead +
                 " or --allow-no-program for a release without one");
  }
  return files;
}

// The store's shared lock, the store made first if missing. Held until the release is
// written: a gc refuses while it is, and so never removes a chunk this run found present
// and did not write again.
Result<UniqueFd> lockStoreToAdd(const std::string& storeDir) {
  std::error_code ec;
  fs::create_directories(storeDir, ec);
  ASSIGN_OR_RETURN(UniqueFd locked, lockStore(storeDir, /*exclusive=*/false),
                   "the store " + storeDir + " cannot be written");
  return locked;
}

// The manifest's text: each file's path and hash, in order, one line each. With a store,
// each file's chunks go into it on the way.
Result<std::string> manifestText(const std::vector<ReleaseFile>& files, const MakeOptions& options,
                                 StoreWriter* store, Reporter& reporter) {
  uint64_t total = 0;
  for (const ReleaseFile& f : files) total += f.size;
  Progress progress(files.size(), total, reporter);
  std::string text = files.empty() ? "[" : "[\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& file = files[i];
    ASSIGN_OR_RETURN(std::string hash,
                     store == nullptr ? calculateFileHash(file.local) : store->add(file.local));
    progress.done(file.size);
    text += "  {\"path\": " + jsonQuoted(options.prefix + file.path) + ", \"hash\": \"" + hash +
            "\"}" + (i + 1 < files.size() ? ",\n" : "\n");
  }
  text += "]\n";
  return text;
}

// The manifest to standard output, or to its file in one step; a signature beside the
// file that signs other bytes goes.
Status writeManifest(const std::string& output, const std::string& text, Reporter& reporter) {
  if (output.empty()) return writeAll(STDOUT_FILENO, text, "standard output");
  RETURN_IF_ERROR(writeFileAtomically(output, text));
  return removeStaleSignature(output, text, reporter);
}

void reportStore(const std::string& storeDir, const StoreWriteCounts& counts, Reporter& reporter) {
  reporter.aside({"store " + storeDir + ": " + std::to_string(counts.chunksWritten) +
                  " chunks and " + std::to_string(counts.indexesWritten) + " indexes written (" +
                  formatBytes(counts.bytesWritten) + "), " + std::to_string(counts.chunksPresent) +
                  " chunks and " + std::to_string(counts.indexesPresent) +
                  " indexes already there"});
  if (counts.filesWithoutIndex != 0) {
    reporter.aside({std::to_string(counts.filesWithoutIndex) +
                    " files have too many chunks for an index: launchers fetch them whole"});
  }
}

}  // namespace

Status checkRelease(const MakeOptions& options, Reporter& reporter) {
  RETURN_IF_ERROR(releaseFiles(options, reporter));
  return OkStatus();
}

Status makeManifest(const MakeOptions& options, Reporter& reporter) {
  const bool store = !options.store.empty();
  UniqueFd storeLock;
  if (store) {
    ASSIGN_OR_RETURN(storeLock, lockStoreToAdd(options.store));
  }
  ASSIGN_OR_RETURN(std::vector<ReleaseFile> files, releaseFiles(options, reporter));
  std::optional<StoreWriter> writer;
  if (store) writer.emplace(options.store);
  ASSIGN_OR_RETURN(std::string text,
                   manifestText(files, options, writer ? &*writer : nullptr, reporter));
  if (writer) {
    RETURN_IF_ERROR(writer->finish());
  }
  RETURN_IF_ERROR(writeManifest(options.output, text, reporter));
  reporter.aside({std::to_string(files.size()) + " files listed"});
  if (store) reportStore(options.store, writer->counts(), reporter);
  return OkStatus();
}

}  // namespace tovin::tools
