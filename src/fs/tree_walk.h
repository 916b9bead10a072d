// The one walk of a folder tree: the release folder for the tool, the install for the store's
// engine.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace tovin {

// One entry below the walked folder.
struct TreeEntry {
  std::string path;      // the root's path joined with `relative`
  std::string relative;  // below the root, names separated by '/'
  struct stat st {};     // as lstat gives it: a link is described, never followed
  int statErrno = 0;     // why `st` could not be had; 0 when it is valid
};

enum class WalkStep {
  kGoOn,        // and, for a folder, go into it
  kSkipFolder,  // leave this folder's contents out
};

// Calls `visit` for every entry below `root` (not the root itself), each folder before its
// contents and each folder's entries in the order it lists them. `root` may be a link to a
// folder; links below it are never followed,
// and an entry that cannot be examined is not gone into. A folder that cannot be opened or
// read ends the walk with the system's error (an "open" or "read" of that folder); an error
// of `visit` ends it with that error. One descriptor is open for each level walked.
[[nodiscard]] Status walkTree(const std::string& root,
                              const std::function<Result<WalkStep>(const TreeEntry&)>& visit);

}  // namespace tovin
