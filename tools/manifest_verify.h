// `tovin-manifest verify`: what every launcher gets from the live update server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "reporter.h"

namespace tovin::tools {

struct VerifyOptions {
  std::string url;  // the update address, in the form the launcher is built with
  // Public key files (PEM): the manifest counts only with a signature a launcher built
  // with them accepts. None: no signature is asked for.
  std::vector<std::string> keyFiles;
  std::string product;       // with keys: as a launcher built for this product; empty: any
  uint64_t minSequence = 0;  // with keys: as a launcher that has installed this release
  // With keys: fail when the signature expires within this many days.
  std::optional<unsigned> minDays;
  // Public keys given as PEM text rather than files (publish: the signing key's own).
  std::vector<std::string> keyPems;
  // The manifest file the server must send byte for byte (publish: the one it switched
  // to), so that an address served from elsewhere cannot pass.
  std::optional<std::string> expectedManifest;
  // The root.json of release metadata to verify as launchers built with it (--root;
  // tuf_publish.h does): empty for none.
  std::string tufRoot;
};

// Fails, saying why, when `url` cannot be a launcher's update address.
[[nodiscard]] Status checkUpdateAddress(const std::string& url);

// Fetches the manifest and then every file it lists through the launcher's own HTTP
// client, URL rules and path mapping, and checks each digest; nothing is written to disk
// and memory does not grow with the files. Tells one line per problem and a summary,
// and its progress on the way. The
// manifest and its signature must come back uncacheable (Cache-Control: no-store, no
// validators); without keys, a signature served beside the manifest (or its absence) is
// reported as launchers built with a key will take it. Fails, already told, unless every
// file verifies and nothing is wrong with the manifest or its signature.
[[nodiscard]] Status verifyRelease(const VerifyOptions& options, Reporter& reporter);

}  // namespace tovin::tools
