// Signed manifests. The publisher signs a short statement about the manifest with an
// Ed25519 key; the launcher checks it against the public keys built into it. The
// statement names the manifest's file name, optionally the product it is for, the
// release's sequence number, the manifest's length and SHA-256 (after any content coding
// is undone), and optionally an expiry time. The signature file served beside the
// manifest (manifest-linux.json.sig) is the statement's text followed by one line with
// the signature:
//
//   tovin manifest signature v2
//   file: manifest-linux.json
//   product: mygame                        (optional)
//   sequence: 42
//   length: 1234
//   sha256: <64 lowercase hexadecimal digits>
//   expires: 2027-01-31T12:00:00Z          (optional)
//   signature: <base64 of the 64-byte Ed25519 signature of the lines above>
//
// The first format, "tovin manifest signature v1", has only the length, the digest and
// the expiry: it reads as a statement for any file and product with sequence 0, so a
// launcher takes it only until it has installed a numbered release, and never when it is
// built for a product.
//
// Every line ends in "\n"; nothing else is accepted, so a file has one reading and one
// text for it. The signature covers the statement's bytes exactly as they stand, up to
// and including the newline before "signature: ".
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/free_with.h"
#include "base/sha256.h"
#include "release/byte_reader.h"

namespace tovin {

// The length and SHA-256 of every byte read through it: a signature covers the whole
// manifest, read as it arrives.
class ManifestDigest {
 public:
  explicit ManifestDigest(ByteReader reader) : reader_(std::move(reader)) {}
  [[nodiscard]] Result<size_t> read(char* buffer, size_t size);
  // Reads on to the end, since the decoder stops at the document's end. Bounded like the
  // document itself, so that no server can keep the launcher hashing.
  [[nodiscard]] Status readToEnd();
  uint64_t length() const { return length_; }
  // The digest text; the object is spent afterwards.
  [[nodiscard]] Result<std::string> finishHex() { return sha256_.finishHex(); }

 private:
  ByteReader reader_;
  Sha256 sha256_;
  uint64_t length_ = 0;
};

// A signature file is refused unread beyond this: a real one is about 200 bytes.
inline constexpr size_t kMaxSignatureBytes = 4096;

// The format `sign` writes; 1 is still read.
inline constexpr int kStatementVersion = 2;

struct ManifestStatement {
  int version = kStatementVersion;
  std::string file;       // the manifest's file name; empty in version 1
  std::string product;    // empty: the statement names no product
  uint64_t sequence = 0;  // the release's number; 0 in version 1
  uint64_t length = 0;
  std::string sha256;                  // 64 lowercase hexadecimal digits
  std::optional<std::time_t> expires;  // UTC, whole seconds
};

// A file or product name a statement can hold: 1 to 255 ASCII letters, digits, '.', '_'
// and '-', not "." or "..".
bool isStatementName(std::string_view name);

// A release sequence number as the statement and the tools write it: decimal digits
// without a leading zero, up to 2^64 - 1.
std::optional<uint64_t> parseSequence(std::string_view text);

// The statement's text, the part a signature covers.
std::string statementText(const ManifestStatement& statement);

// The signature file: the statement's text, then the signature line.
std::string signatureFileText(std::string_view statement, std::string_view signature);

struct SignatureFile {
  std::string statementText;  // exactly the bytes the signature covers
  ManifestStatement statement;
  std::string signature;  // the 64 raw bytes
};

// Errors name what is wrong in a few plain words ("the file is empty", "line 3 ...").
[[nodiscard]] Result<SignatureFile> parseSignatureFile(std::string_view text);

// "2027-01-31T12:00:00Z"
std::string utcTimeText(std::time_t time);
// The time that text says, "YYYY-MM-DDTHH:MM:SSZ" of a real date and time of day, or nothing.
std::optional<std::time_t> parseUtcTime(std::string_view text);

inline constexpr size_t kEd25519PublicKeyBytes = 32;

// A key held by OpenSSL. Move-only.
class Ed25519Key {
 public:
  // Takes ownership of `key`.
  explicit Ed25519Key(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* get() const { return key_.get(); }

  // A public key in PEM ("-----BEGIN PUBLIC KEY-----", as `openssl pkey -pubout` writes);
  // any other type of key is refused.
  [[nodiscard]] static Result<Ed25519Key> fromPublicPem(std::string_view pem);
  // A public key as its 32 raw bytes (RFC 8032), as release metadata lists it in hex.
  [[nodiscard]] static Result<Ed25519Key> fromRaw(std::string_view bytes);
  bool verifies(std::string_view message, std::string_view signature) const;

 private:
  std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>> key_;
};

// The keys `updatePublicKeys` holds, or the first that fails to load (which the build's
// own check makes unlikely).
[[nodiscard]] Result<std::vector<Ed25519Key>> loadPublicKeys(
    std::span<const std::string_view> pems);

// What a launcher asks of a statement besides a signature by one of its keys.
struct StatementRequirements {
  std::string file;          // the manifest's file name, as requested
  std::string product;       // the launcher's product; empty: any
  uint64_t minSequence = 0;  // the highest release installed; an equal one is accepted
  std::time_t now = 0;
};

struct VerifiedStatement {
  size_t signer = 0;  // the index of the key that verified
  ManifestStatement statement;
};

// What the signature says about the manifest that was received (`length` bytes with the
// SHA-256 digest text `sha256`). In this order: the signature must be one of `keys`'
// (else "signature does not match any key this launcher trusts"), the statement must be
// for this file and product (else "signature is for ..."), describe these bytes (else
// "signature does not match the manifest: ..."), not have expired (else "signature
// expired on <time>") and not be for an older release than `minSequence` (else
// "signature is for release ..., older than release ... installed here").
[[nodiscard]] Result<VerifiedStatement> verifyManifestSignature(
    const SignatureFile& file, std::span<const Ed25519Key> keys, uint64_t length,
    std::string_view sha256, const StatementRequirements& required);

// A signature file's text, parsed (else "malformed signature: ...") and verified as above.
[[nodiscard]] Result<VerifiedStatement> checkSignatureFile(std::string_view text,
                                                           std::span<const Ed25519Key> keys,
                                                           uint64_t length, std::string_view sha256,
                                                           const StatementRequirements& required);

}  // namespace tovin
