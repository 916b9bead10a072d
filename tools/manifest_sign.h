// `tovin-manifest keygen`, `sign` and `check --key`: the publisher's side of signed
// manifests (update/signature.h has the statement and its format).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tovin::tools {

// Writes DIR/private-key.pem (PKCS#8 PEM, mode 0600) and DIR/public-key.pem for a new
// Ed25519 key; DIR is made (0700) if missing. Never replaces a file.
[[nodiscard]] Status generateKeys(const std::string& dir);

struct SignOptions {
  std::string manifest;               // MANIFEST; the signature goes to MANIFEST.sig
  std::string privateKey;             // PEM file
  std::optional<unsigned> expiresIn;  // days from now
};

// Signs the manifest as it stands (it must decode as the launcher decodes it) and
// replaces MANIFEST.sig in one step. A manifest that would not decode fails with the
// launcher's error on standard error, already reported.
[[nodiscard]] Status signManifest(const SignOptions& options);

// The PEM text of each public key file, each checked to be an Ed25519 public key, in the
// form fetchManifest takes them.
[[nodiscard]] Result<std::vector<std::string>> readPublicKeys(
    const std::vector<std::string>& files);

// Checks MANIFEST.sig against the manifest and the public key files as a launcher built
// with those keys would: one line on standard output ("signature: ...") unless `quiet`, or
// a failure with the launcher's error on standard error, already reported.
[[nodiscard]] Status checkManifestSignature(const std::string& manifest,
                                            const std::vector<std::string>& keyFiles, bool quiet);

}  // namespace tovin::tools
