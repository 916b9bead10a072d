// `tovin-manifest check`: what the launcher will make of a manifest file.
#pragma once

#include <optional>
#include <string>

namespace tovin::tools {

struct CheckOptions {
  std::string manifest;                // the manifest file
  std::optional<std::string> against;  // an install folder to compare with
  bool entriesOnly = false;            // print only the decoded entries
};

// Decodes the manifest with the launcher's own decoder and reports on standard output.
// Returns 1 (with the launcher's error text on standard error) when the manifest would
// not decode, else 0.
int checkManifest(const CheckOptions& options);

}  // namespace tovin::tools
