// `tovin-manifest make`: the manifest of a release folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tovin::tools {

struct MakeOptions {
  std::string dir;     // the release folder
  std::string prefix;  // put before every path, e.g. "linux/"; empty or ending in '/'
  std::string output;  // the manifest file; empty for standard output
};

// Walks `dir`, hashes every regular file and writes the manifest, sorted by path. A
// symbolic link, a special file or a name the launcher could not request refuses the
// whole release: each is named on standard error, and the error is then already reported.
// Progress and warnings go to standard error.
[[nodiscard]] Status makeManifest(const MakeOptions& options);

// Fails, saying why, when the launcher could not request a file under this relative path
// (or a prefix of one).
[[nodiscard]] Status checkServableName(std::string_view path);

}  // namespace tovin::tools
