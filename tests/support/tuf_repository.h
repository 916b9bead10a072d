// TUF repositories written by @tufjs/models (npm), which nobody here wrote, through
// tests/support/tuf/write_repository.js: its header lists the commands.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace tovin::test {

// The node_modules folder holding the npm tools, as scripts/tuf-tools makes it (once per
// machine; it installs them with npm when they are missing).
const std::string& tufNodeModules();

// Runs write_repository.js on `dir` with `commands`; throws with its error output unless it
// succeeds.
void writeTufRepository(const std::string& dir, const std::vector<std::string>& commands);

// Runs tests/support/tuf/refresh_repository.js: tuf-js refreshes the repository at
// `metadataUrl` from the root.json and kept metadata in `dir`, and downloads `target` from
// `targetsUrl` into `dir`, trusting the CA in `caFile` besides the system's.
Outcome refreshWithTufJs(const std::string& metadataUrl, const std::string& targetsUrl,
                         const std::string& dir, const std::string& target,
                         const std::string& caFile);

}  // namespace tovin::test
