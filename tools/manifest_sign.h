// `tovin-manifest keygen`, `sign` and `check --key`: the publisher's side of signed
// manifests (update/signature.h has the statement and its format).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/signature.h"
#include "reporter.h"

namespace tovin::tools {

// Writes DIR/private-key.pem (PKCS#8 PEM, mode 0600) and DIR/public-key.pem for a new
// Ed25519 key; DIR is made (0700) if missing. Never replaces a file.
[[nodiscard]] Status generateKeys(const std::string& dir, Reporter& reporter);

struct SignOptions {
  std::string manifest;           // MANIFEST; the signature goes to MANIFEST.sig
  std::string privateKey;         // PEM file
  uint64_t sequence = 0;          // the release's number, from 1
  std::string product;            // empty: the statement names none
  std::optional<long> expiresIn;  // seconds from now
  // The update address of the live release, whose number `sequence` must exceed; empty:
  // only the site MANIFEST is in, if any, tells it.
  std::string liveUrl;
};

// Signs the manifest as it stands (it must decode as the launcher decodes it) for its own
// file name, and replaces MANIFEST.sig in one step. A manifest that would not decode fails
// with the launcher's error, already told.
[[nodiscard]] Status signManifest(const SignOptions& options, Reporter& reporter);

// The release number `--sequence` gives: a whole number from 1, as signed statements
// hold it; nullopt when `text` is none.
std::optional<uint64_t> sequenceOption(std::string_view text);

// The release number in the signature file at `path` (0 for the first format, which has
// none), without judging the signature: where the next release's number counts from.
[[nodiscard]] Result<uint64_t> signedSequence(const std::string& path);

// The Ed25519 private key in the PEM file at `path` (not encrypted), or why it is none.
[[nodiscard]] Result<Ed25519Key> loadPrivateKey(const std::string& path);

// The Ed25519 signature (64 bytes) of `message` by `key`.
[[nodiscard]] Result<std::string> signWithKey(const Ed25519Key& key, std::string_view message);

// A fresh Ed25519 key pair, or nullptr when OpenSSL could make none.
EVP_PKEY* newEd25519Key();

// The key as PEM text: the private key as PKCS#8, the public key as
// `openssl pkey -pubout` writes it.
std::string privateKeyPem(const Ed25519Key& key);
std::string publicKeyPem(const Ed25519Key& key);

// The PEM text of the public key that belongs to the private key in `privateKeyFile`, for
// checking as a launcher built with it would.
[[nodiscard]] Result<std::string> publicKeyOf(const std::string& privateKeyFile);

// The PEM text of each public key file, each checked to be an Ed25519 public key, in the
// form fetchManifest takes them.
[[nodiscard]] Result<std::vector<std::string>> readPublicKeys(
    const std::vector<std::string>& files);

// Checks MANIFEST.sig against the manifest and the public key files as a launcher built
// with those keys and `product` would (one that has installed no release yet): one line
// of findings ("signature: ...", naming the release) unless `quiet`, or a failure with
// the launcher's error, already told; a failure also when the signature expires within
// `minDays` days.
[[nodiscard]] Status checkManifestSignature(const std::string& manifest,
                                            const std::vector<std::string>& keyFiles,
                                            const std::string& product, bool quiet,
                                            std::optional<unsigned> minDays, Reporter& reporter);

// How a verified statement is told: "release 42 of mygame; expires 2027-01-31T12:00:00Z,
// in 30 days".
std::string statementSummary(const ManifestStatement& statement);

// "expires 2027-01-31T12:00:00Z, in 30 days", or "does not expire".
std::string expiryText(const std::optional<std::time_t>& expires);

// Fails, saying why, when a signature with this expiry has fewer than `minDays` days
// left.
[[nodiscard]] Status checkTimeLeft(const std::optional<std::time_t>& expires, unsigned minDays);

}  // namespace tovin::tools
