// `tovin-manifest check`: what the launcher will make of a manifest file, and whether
// it agrees with the folder it was made from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/file_entry.h"
#include "reporter.h"

namespace tovin::tools {

struct CheckOptions {
  std::string manifest;                // the manifest file
  std::optional<std::string> against;  // a release (or install) folder to compare with
  bool entriesOnly = false;            // print only the decoded entries
};

// Decodes the manifest with the launcher's own decoder and reports what it found. Fails
// with the decoder's error when the manifest would not decode, when it does not agree
// with the --against folder, or (ErrorKind::Usage) when that folder does not exist.
[[nodiscard]] Status checkManifest(const CheckOptions& options, Reporter& reporter);

// The manifest file decoded as the launcher decodes it; the error names the file.
[[nodiscard]] Result<Manifest> readManifestFile(const std::string& path);

// Why the launcher skips an entry with this path ("leaves the install folder" or "names
// the install folder"), or nothing when the path maps into the install folder.
std::optional<std::string> skipReason(std::string_view path);

}  // namespace tovin::tools
