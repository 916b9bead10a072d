// `tovin-manifest verify`: what every launcher gets from the live update server.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tovin::tools {

struct VerifyOptions {
  std::string url;  // the update address, in the form the launcher is built with
  // Public key files (PEM): the manifest counts only with a signature a launcher built
  // with them accepts. None: no signature is asked for.
  std::vector<std::string> keyFiles;
};

// Fails, saying why, when `url` cannot be a launcher's update address.
[[nodiscard]] Status checkUpdateAddress(const std::string& url);

// Fetches the manifest and then every file it lists through the launcher's own HTTP
// client, URL rules and path mapping, and checks each digest; nothing is written to disk
// and memory does not grow with the files. One line per problem and a summary go to
// standard output; a progress line to standard error when that is a terminal. Fails,
// already reported, unless every file verifies.
[[nodiscard]] Status verifyRelease(const VerifyOptions& options);

}  // namespace tovin::tools
