#include "fs/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tovin {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path keeps its leading ".."
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (any) joined += '/';
    joined += element;
    any = true;
  }
  return any ? cleanPath(joined) : std::string();
}

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> executablePath(const char* link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link, target.data(), target.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("readlink", link, errno);
    }
    // readlink truncates silently; a full buffer may mean a longer target.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() >= kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

namespace {

enum class Kind { kMissing, kFolder, kOther };

Kind examine(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Kind::kMissing;
  return S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
}

}  // namespace

Status makeDirs(const std::string& path, mode_t mode) {
  // Walk up to the first ancestor that exists, then create downwards; no recursion, so
  // a very deep path cannot exhaust the stack.
  std::vector<std::string> missing;
  std::string current = path;
  for (;;) {
    Kind kind = examine(current);
    if (kind == Kind::kFolder) break;
    if (kind == Kind::kOther) return systemError("mkdir", current, ENOTDIR);
    missing.push_back(current);
    std::string parent = parentDir(current);
    if (parent == current || parent == "." || parent == "/") break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    int err = errno;
    // Another process may have made it meanwhile.
    if (examine(*it) == Kind::kFolder) continue;
    return systemError("mkdir", *it, err);
  }
  return OkStatus();
}

std::optional<std::string> getLocalPath(std::string_view installDir, std::string_view remotePath) {
  std::string prefix = std::string(platformName) + "/";
  if (remotePath.starts_with(prefix)) remotePath.remove_prefix(prefix.size());
  std::string local = joinPath({installDir, remotePath});
  if (local.size() > installDir.size() && local.starts_with(installDir) &&
      local[installDir.size()] == '/') {
    return local;
  }
  return std::nullopt;
}

bool fileExists(const std::string& filePath) {
  struct stat st;
  return ::stat(filePath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace tovin
