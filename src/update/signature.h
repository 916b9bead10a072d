// Signed manifests. The publisher signs a short statement about the manifest (its length
// and SHA-256, after any content coding is undone, and optionally an expiry time) with an
// Ed25519 key; the launcher checks it against the public keys built into it. The
// signature file served beside the manifest (manifest-linux.json.sig) is the statement's
// text followed by one line with the signature:
//
//   tovin manifest signature v1
//   length: 1234
//   sha256: <64 lowercase hexadecimal digits>
//   expires: 2027-01-31T12:00:00Z          (optional)
//   signature: <base64 of the 64-byte Ed25519 signature of the lines above>
//
// Every line ends in "\n"; nothing else is accepted, so a file has one reading and one
// text for it. The signature covers the statement's
// bytes exactly as they stand, up to and including the newline before "signature: ".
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

#include "core/error.h"
#include "core/sha256.h"
#include "update/byte_reader.h"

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

struct ManifestStatement {
  uint64_t length = 0;
  std::string sha256;                  // 64 lowercase hexadecimal digits
  std::optional<std::time_t> expires;  // UTC, whole seconds
};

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

// A key held by OpenSSL. Move-only.
class Ed25519Key {
 public:
  // Takes ownership of `key`.
  explicit Ed25519Key(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* get() const { return key_.get(); }

  // A public key in PEM ("-----BEGIN PUBLIC KEY-----", as `openssl pkey -pubout` writes);
  // any other type of key is refused.
  [[nodiscard]] static Result<Ed25519Key> fromPublicPem(std::string_view pem);
  bool verifies(std::string_view message, std::string_view signature) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The keys `updatePublicKeys` holds, or the first that fails to load (which the build's
// own check makes unlikely).
[[nodiscard]] Result<std::vector<Ed25519Key>> loadPublicKeys(
    std::span<const std::string_view> pems);

// What the signature says about the manifest that was received (`length` bytes with the
// SHA-256 digest text `sha256`), at time `now`. In this order: the signature must be one
// of `keys`' (else "signature does not match the launcher's keys"), the statement must
// describe these bytes (else "signature does not match the manifest: ..."), and it must
// not have expired (else "signature expired on <time>"). On success, the index of the
// key that verified.
[[nodiscard]] Result<size_t> verifyManifestSignature(const SignatureFile& file,
                                                     std::span<const Ed25519Key> keys,
                                                     uint64_t length, std::string_view sha256,
                                                     std::time_t now);

// A signature file's text, parsed (else "malformed signature: ...") and verified as above.
[[nodiscard]] Result<size_t> checkSignatureFile(std::string_view text,
                                                std::span<const Ed25519Key> keys, uint64_t length,
                                                std::string_view sha256, std::time_t now);

}  // namespace tovin
