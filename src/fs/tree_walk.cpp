#include "fs/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/free_with.h"
#include "base/status_macros.h"

namespace tovin {

namespace {

using Folder = std::unique_ptr<DIR, FreeWith<::closedir>>;

Result<Folder> openFolder(int parent, const char* name, const std::string& path, int follow) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  Folder folder(::fdopendir(fd));
  if (!folder) {
    const int err = errno;
    ::close(fd);
    return systemError("open", path, err);
  }
  return folder;
}

}  // namespace

Status walkTree(const std::string& root,
                const std::function<Result<WalkStep>(const TreeEntry&)>& visit) {
  struct Level {
    Folder folder;
    size_t relativeLength;  // of the folder's own relative path
  };
  // The root is the folder its path names, a link to one included (a release site's
  // `current`); only what lies below it is never followed.
  ASSIGN_OR_RETURN(Folder top, openFolder(AT_FDCWD, root.c_str(), root, 0));
  std::vector<Level> levels;
  levels.push_back({std::move(top), 0});
  // Joined as a path type joins them: no second '/' after one that ends the root.
  const std::string base = root.ends_with('/') ? root : root + "/";
  TreeEntry entry;
  while (!levels.empty()) {
    Level& level = levels.back();
    errno = 0;
    const dirent* e = ::readdir(level.folder.get());
    entry.relative.resize(level.relativeLength);
    if (e == nullptr) {
      if (errno != 0) {
        return systemError("read", entry.relative.empty() ? root : base + entry.relative, errno);
      }
      levels.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!entry.relative.empty()) entry.relative += '/';
    entry.relative += name;
    entry.path = base + entry.relative;
    const int at = ::dirfd(level.folder.get());
    entry.statErrno = ::fstatat(at, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    ASSIGN_OR_RETURN(WalkStep step, visit(entry));
    if (entry.statErrno != 0 || !S_ISDIR(entry.st.st_mode) || step == WalkStep::kSkipFolder) {
      continue;
    }
    ASSIGN_OR_RETURN(Folder inner, openFolder(at, e->d_name, entry.path, O_NOFOLLOW));
    levels.push_back({std::move(inner), entry.relative.size()});
  }
  return OkStatus();
}

}  // namespace tovin
