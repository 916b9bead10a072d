// `tovin-manifest keygen`, `sign` and `check --key`: the publisher's side of signed
// manifests (update/signature.h has the statement and its format).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "update/signature.h"

namespace tovin::tools {

// Writes DIR/private-key.pem (PKCS#8 PEM, mode 0600) and DIR/public-key.pem for a new
// Ed25519 key; DIR is made (0700) if missing. Never replaces a file. Returns the exit
// status (0 or 1), messages on standard error.
int generateKeys(const std::string& dir);

struct SignOptions {
  std::string manifest;               // MANIFEST; the signature goes to MANIFEST.sig
  std::string privateKey;             // PEM file
  uint64_t sequence = 0;              // the release's number
  std::string product;                // empty: the statement names none
  std::optional<unsigned> expiresIn;  // days from now
};

// Signs the manifest as it stands (it must decode as the launcher decodes it) for its own
// file name, and replaces MANIFEST.sig in one step. Returns the exit status (0 or 1).
int signManifest(const SignOptions& options);

// The release number `--sequence` gives: a whole number from 1, as signed statements
// hold it; nullopt when `text` is none.
std::optional<uint64_t> sequenceOption(std::string_view text);

// The release number in the signature file at `path` (0 for the first format, which has
// none), without judging the signature: where the next release's number counts from.
[[nodiscard]] Result<uint64_t> signedSequence(const std::string& path);

// The PEM text of each public key file, each checked to be an Ed25519 public key, in the
// form fetchManifest takes them; nullopt after a message on standard error.
std::optional<std::vector<std::string>> readPublicKeys(const std::vector<std::string>& files);

// Checks MANIFEST.sig against the manifest and the public key files as a launcher built
// with those keys and `product` would (one that has installed no release yet). Returns 0
// with one line on standard output ("signature: ...", naming the release), unless
// `quiet`, or 1 with the launcher's error on standard error.
int checkManifestSignature(const std::string& manifest, const std::vector<std::string>& keyFiles,
                           const std::string& product, bool quiet);

// How a verified statement is told: "release 42 of mygame; expires 2027-01-31T12:00:00Z,
// in 30 days".
std::string statementSummary(const ManifestStatement& statement);

}  // namespace tovin::tools
