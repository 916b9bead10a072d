// Runs tovin-manifest, the publisher's tool, as its tests call it.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace tovin::test {

inline Outcome runTool(std::vector<std::string> args) {
  args.insert(args.begin(), TOVIN_MANIFEST_PATH);
  return runToEnd(args);
}

}  // namespace tovin::test
