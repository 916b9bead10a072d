// `tovin-manifest make`: the manifest of a release folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "reporter.h"

namespace tovin::tools {

struct MakeOptions {
  std::string dir;     // the release folder
  std::string prefix;  // put before every path, e.g. "linux/"; empty or ending in '/'
  std::string output;  // the manifest file; empty for standard output
  // Writes the manifest of a release without the program at its top, which is otherwise
  // refused: launchers would have nothing to start.
  bool allowNoProgram = false;
  // The chunk store folder (served as <update address>store/) that also gets the
  // release's chunks and indexes; empty for none.
  std::string store = {};
};

// Walks `dir`, hashes every regular file (with a store, adding it to the store in the
// same read) and writes the manifest, sorted by path. A
// symbolic link, a special file or a name the launcher could not request refuses the
// whole release, and so does a release without the program unless `allowNoProgram`. A
// signature beside the output that does not sign the manifest written is removed. Each
// refused file is told as it is found (the failure is then already told), and so are
// progress and warnings, beside the findings.
[[nodiscard]] Status makeManifest(const MakeOptions& options, Reporter& reporter);

// Why the file at this relative path of a release or install folder is never one of the
// release's files (the manifest and its signature, which the launcher asks for by these
// names, and its record of the release installed), or nothing.
std::optional<std::string> launcherOwnFile(std::string_view path);

// Fails unless `dir` passes every rule `makeManifest` applies, hashing nothing.
// Refused files are told as for `makeManifest`.
[[nodiscard]] Status checkRelease(const MakeOptions& options, Reporter& reporter);

// Fails, saying why, when the launcher could not request a file under this relative path
// (or a prefix of one).
[[nodiscard]] Status checkServableName(std::string_view path);

}  // namespace tovin::tools
