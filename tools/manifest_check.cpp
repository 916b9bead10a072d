#include "manifest_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "json_text.h"
#include "update/check.h"
#include "update/manifest.h"

namespace tovin::tools {
namespace {

// Stands in for an install folder where only the mapping of names matters.
constexpr std::string_view kSomeInstallDir = "/install";

// The launcher's own error text when the manifest would not decode.
Result<Manifest> readManifest(int fd, const std::string& file) {
  Result<Manifest> manifest = decodeManifest([&](char* buffer, size_t size) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return systemError("read", file, errno);
    }
  });
  if (!manifest) return wrapError("impossibile decodificare " + manifestFile(), manifest.error());
  return manifest;
}

// A digest text can only ever be 64 lowercase hexadecimal digits.
bool canMatch(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Why the launcher skips `path`: it leaves the install folder or names it.
const char* skipReason(std::string_view path) {
  const std::string prefix = std::string(platformName) + "/";
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return joinPath({kSomeInstallDir, path}) == kSomeInstallDir ? "names the install folder"
                                                              : "leaves the install folder";
}

std::string entryList(const std::vector<size_t>& numbers) {
  std::string text;
  for (size_t n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

// `installDir`: the clean absolute folder of --against, if given.
void report(const Manifest& manifest, const std::optional<std::string>& installDir) {
  std::printf("entries: %zu\n", manifest.size());
  // Entries that end in the same local file, by that file, in order of first sight.
  std::map<std::string, std::vector<size_t>> byLocalFile;
  std::vector<std::string> localOrder;
  for (size_t i = 0; i < manifest.size(); ++i) {
    const FileEntry& entry = manifest[i];
    const std::string path = jsonQuoted(entry.Path);
    std::optional<std::string> local = getLocalPath(kSomeInstallDir, entry.Path);
    if (!local) {
      std::printf("skipped, %s: entry %zu %s\n", skipReason(entry.Path), i + 1, path.c_str());
      continue;
    }
    if (!canMatch(entry.Hash)) {
      std::printf("hash can never match (not 64 lowercase hexadecimal digits): entry %zu %s %s\n",
                  i + 1, path.c_str(), jsonQuoted(entry.Hash).c_str());
    }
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
      if (paths.find(quoted) == std::string::npos) paths += (paths.empty() ? "" : ", ") + quoted;
    }
    std::printf("duplicate path: entries %s name the same file %s\n", entryList(numbers).c_str(),
                paths.c_str());
  }
  if (!installDir) return;

  const UpdateSet updates = categorizeFilesForUpdate(manifest, *installDir);
  const std::string quotedDir = jsonQuoted(*installDir);
  if (updates.empty()) {
    std::printf("would offer against %s: nothing, every file is current\n", quotedDir.c_str());
  }
  for (std::string_view category : orderedCategories) {
    auto found = updates.find(std::string(category));
    if (found == updates.end()) continue;
    const size_t count = found->second.size();
    std::printf("would offer against %s: %s (%zu %s)\n", quotedDir.c_str(),
                found->first.c_str(), count, count == 1 ? "file" : "files");
  }
}

}  // namespace

int checkManifest(const CheckOptions& options) {
  // Resolved before anything is printed: a relative folder needs the working folder,
  // which may have gone.
  std::optional<std::string> installDir;
  if (options.against) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*options.against, ec);
    if (ec) {
      std::fprintf(stderr, "tovin-manifest: cannot resolve the folder %s: %s\n",
                   options.against->c_str(), ec.message().c_str());
      return 1;
    }
    installDir = cleanPath(absolute.string());
  }
  const int fd = ::open(options.manifest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "tovin-manifest: %s\n",
                 systemError("open", options.manifest, errno).message().c_str());
    return 1;
  }
  Result<Manifest> manifest = readManifest(fd, options.manifest);
  ::close(fd);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().message().c_str());
    return 1;
  }
  if (options.entriesOnly) {
    for (const FileEntry& entry : *manifest) {
      std::printf("[%s, %s]\n", jsonQuoted(entry.Path).c_str(), jsonQuoted(entry.Hash).c_str());
    }
  } else {
    report(*manifest, installDir);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tovin::tools
