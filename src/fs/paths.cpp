#include "fs/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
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

Kind examine(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return Kind::kMissing;
  return S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
}

}  // namespace

Status makeDirs(const std::string& path, mode_t mode) {
  Kind kind = examine(path.c_str());
  if (kind == Kind::kFolder) return OkStatus();
  if (kind == Kind::kOther) return systemError("mkdir", path, ENOTDIR);
  // The missing folders are `path` and the shortest prefixes of its parent `parents`, ending
  // at slashes, that the walk up reaches. One buffer serves every prefix (a NUL in place of
  // the slash that ends it), so time and memory grow with the path's length and not with
  // its square; no recursion, so a very deep path cannot exhaust the stack either. A prefix
  // the system would refuse as too long counts as missing, without asking.
  std::string parents = parentDir(path);
  const bool hasParents = parents != path && parents != "." && parents != "/";
  auto tooLong = [](size_t length) { return length >= PATH_MAX; };
  auto examinePrefix = [&](size_t end) {
    if (tooLong(end)) return Kind::kMissing;
    const char saved = std::exchange(parents[end], '\0');
    const Kind found = examine(parents.c_str());
    parents[end] = saved;
    return found;
  };
  // The first missing prefix, [0, firstMissing); parents.size() when only `path` is.
  size_t firstMissing = parents.size() + 1;
  if (hasParents) {
    for (size_t end = parents.size();;) {
      kind = examinePrefix(end);
      if (kind == Kind::kFolder) break;
      if (kind == Kind::kOther) return systemError("mkdir", parents.substr(0, end), ENOTDIR);
      firstMissing = end;
      const size_t slash = end == 0 ? std::string::npos : parents.rfind('/', end - 1);
      // The walk stops below "/" and ".", which are never made.
      if (slash == std::string::npos || slash == 0) break;
      end = slash;
    }
  }
  auto make = [&](const char* made, size_t length, auto name) -> Status {
    const int err = tooLong(length) ? ENAMETOOLONG : ::mkdir(made, mode) == 0 ? 0 : errno;
    // Another process may have made it meanwhile.
    if (err == 0 || (err != ENAMETOOLONG && examine(made) == Kind::kFolder)) return OkStatus();
    return systemError("mkdir", name(), err);
  };
  for (size_t end = firstMissing; end <= parents.size();) {
    const char saved = end < parents.size() ? std::exchange(parents[end], '\0') : '\0';
    Status made = make(parents.c_str(), end, [&] { return std::string(parents.c_str()); });
    if (end < parents.size()) parents[end] = saved;
    if (!made.ok()) return made;
    if (end == parents.size()) break;
    end = std::min(parents.find('/', end + 1), parents.size());
  }
  return make(path.c_str(), path.size(), [&] { return path; });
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
