/*
 * Runs the npm-based TUF tools under node, with NODE_PATH set to a node_modules folder located
 * once through the scripts/tuf-tools script.
 */
#include "support/tuf_repository.h"

#include "support/test_support.h"

namespace tovin::test {

const std::string& tufNodeModules() {
  static const std::string dir = [] {
    // Computed once per process: the script's output, with trailing newlines stripped, names the
    // folder, and the run may take up to five minutes.
    std::string out = outputOf({TESTS_SOURCE_DIR "/../scripts/tuf-tools"}, std::chrono::minutes(5));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out + "/node_modules";
  }();
  return dir;
}

void writeTufRepository(const std::string& dir, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {"/usr/bin/env", "NODE_PATH=" + tufNodeModules(), "node",
                                   TESTS_SOURCE_DIR "/support/tuf/write_repository.js", dir};
  argv.insert(argv.end(), commands.begin(), commands.end());
  outputOf(argv);
}

Outcome refreshWithTufJs(const std::string& metadataUrl, const std::string& targetsUrl,
                         const std::string& dir, const std::string& target,
                         const std::string& caFile) {
  // runToEnd rather than outputOf, so a failing refresh comes back as its status and output
  // instead of throwing.
  return runToEnd({"/usr/bin/env", "NODE_PATH=" + tufNodeModules(), "NODE_EXTRA_CA_CERTS=" + caFile,
                   "node", TESTS_SOURCE_DIR "/support/tuf/refresh_repository.js", metadataUrl,
                   targetsUrl, dir, target});
}

}  // namespace tovin::test
