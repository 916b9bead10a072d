// Signing keys and signature files made the way a publisher can make them with the
// openssl command line alone: the statement written out by hand and signed with
// `openssl pkeyutl`, so that the launcher's reading of the format is checked against an
// independent writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovin::test {

struct KeyPair {
  std::string privateFile, publicFile;  // PEM
};

// A new Ed25519 pair in `dir`, as `openssl genpkey` and `openssl pkey -pubout` write it.
KeyPair makeKeyPair(const std::string& dir, const std::string& name);
// The pair whose public key is built into the signed test launcher.
KeyPair testKeyPair();

// What a statement says besides the manifest's length and digest.
struct Statement {
  std::string file = "manifest-linux.json";
  std::string product = "";  // empty: no product line
  // nullopt: the first format, "v1", which has neither file, product nor sequence.
  std::optional<unsigned long long> sequence = 1;
  std::optional<std::string> expires =
      std::nullopt;  // as the file writes it ("2027-01-31T12:00:00Z")
};

// The signature file for a manifest of exactly these bytes, signed with `privateFile`.
std::string signatureFor(std::string_view manifest, const std::string& privateFile,
                         const Statement& statement);
// The same for release 1 of no product, with `expires`.
std::string signatureFor(std::string_view manifest, const std::string& privateFile,
                         const std::optional<std::string>& expires = std::nullopt);

// The SHA-256 digest text (64 lowercase hexadecimal digits) of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace tovin::test
