// `tovin-manifest gc`: removes from a chunk store what no kept release uses.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "reporter.h"

namespace tovin::tools {

struct GcOptions {
  std::string store;              // the store folder
  std::vector<std::string> keep;  // manifests of the releases still served
  bool dryRun = false;            // only name what would be removed
};

// Reads every kept manifest and the index of each of its files, then removes the
// indexes and chunks none of them names, and temporary files older than a day. Refuses,
// removing nothing, when a manifest cannot be read or a kept index cannot be decoded, or
// while a make --store writes to the store; leaves alone every name it does not know.
// Tells what it leaves alone and what it removed (or would) beside its findings; fails
// when refused or when removing failed.
[[nodiscard]] Status collectGarbage(const GcOptions& options, Reporter& reporter);

}  // namespace tovin::tools
