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
#include <vector>

#include "command_status.h"
#include "core/error.h"
#include "core/paths.h"
#include "file_write.h"
#include "json_text.h"
#include "text/utf8.h"
#include "update/check.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace tovin::tools {
namespace {

struct ReleaseFile {
  std::string path;   // relative, '/'-separated, without the prefix
  std::string local;  // where to read it
  uint64_t size = 0;
};

void refuse(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "tovin-manifest: refused %s: %s\n", jsonQuoted(path).c_str(), why.c_str());
}

// Every regular file below `dir`.
Result<std::vector<ReleaseFile>> listRelease(const fs::path& dir,
                                             const std::optional<struct stat>& output) {
  std::vector<ReleaseFile> files;
  bool refused = false;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& local = it->path();
    const std::string relative = local.lexically_relative(dir).generic_string();
    struct stat st;
    if (::lstat(local.c_str(), &st) != 0) return systemError("lstat", local.native(), errno);
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      refuse(relative,
             "it is a symbolic link; a release holds only regular files and folders, and a "
             "link is not followed");
      refused = true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      refuse(relative, "it is not a regular file (a device, pipe or socket)");
      refused = true;
      continue;
    }
    if (output && st.st_dev == output->st_dev && st.st_ino == output->st_ino) continue;
    if (relative == manifestFile() || relative == manifestFile() + ".sig") {
      // A manifest or its signature left in the release (the launcher asks for these
      // names as such), never one of its files.
      std::fprintf(stderr,
                   "tovin-manifest: left out %s: it is the name of the manifest or its signature\n",
                   relative.c_str());
      continue;
    }
    if (Status servable = checkServableName(relative); !servable.ok()) {
      refuse(relative, servable.error().message());
      refused = true;
      continue;
    }
    files.push_back({relative, local.native(), static_cast<uint64_t>(st.st_size)});
  }
  if (ec) {
    return Error(ErrorKind::Disk,
                 "cannot read the release folder " + dir.native() + ": " + ec.message());
  }
  if (refused) return reportedFailure();
  return files;
}

// Shows how far hashing has come, at most once a second and only once it takes a while.
class Progress {
 public:
  Progress(size_t files, uint64_t bytes) : files_(files), bytes_(bytes) {}
  void done(uint64_t size) {
    ++doneFiles_;
    doneBytes_ += size;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    std::fprintf(stderr, "tovin-manifest: hashed %zu of %zu files (%.1f of %.1f MiB)\n", doneFiles_,
                 files_, doneBytes_ / 1048576.0, bytes_ / 1048576.0);
  }

 private:
  size_t files_, doneFiles_ = 0;
  uint64_t bytes_, doneBytes_ = 0;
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

}  // namespace

Status checkServableName(std::string_view path) {
  if (!text::isUtf8(path))
    return Error("its name is not valid UTF-8, so the manifest cannot name it");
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

Status makeManifest(const MakeOptions& options) {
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
  Result<std::vector<ReleaseFile>> files = listRelease(root, output);
  if (!files.ok()) return files.error();
  std::sort(files->begin(), files->end(),
            [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });

  if (!startsProgram(*files, options.prefix)) {
    std::fprintf(stderr,
                 "tovin-manifest: warning: %s has no \"%s\" at its top: launchers would have "
                 "no program to start\n",
                 options.dir.c_str(), (options.prefix + std::string(mainExecutable)).c_str());
  }
  uint64_t total = 0;
  for (const ReleaseFile& f : *files) total += f.size;
  Progress progress(files->size(), total);
  std::string text = files->empty() ? "[" : "[\n";
  for (size_t i = 0; i < files->size(); ++i) {
    const ReleaseFile& file = (*files)[i];
    Result<std::string> hash = calculateFileHash(file.local);
    if (!hash.ok()) return hash.error();
    progress.done(file.size);
    text += "  {\"path\": " + jsonQuoted(options.prefix + file.path) + ", \"hash\": \"" + *hash +
            "\"}" + (i + 1 < files->size() ? ",\n" : "\n");
  }
  text += "]\n";

  if (options.output.empty()) {
    if (!writeAll(STDOUT_FILENO, text)) return systemError("write", "standard output", errno);
  } else if (Status written = writeFileAtomically(options.output, text); !written.ok()) {
    return written;
  }
  std::fprintf(stderr, "tovin-manifest: %zu files listed\n", files->size());
  return OkStatus();
}

}  // namespace tovin::tools
