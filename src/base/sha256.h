// Incremental SHA-256 on OpenSSL's EVP interface, and the digest text form the
// manifest uses: 64 lowercase hexadecimal digits.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/free_with.h"

namespace tovin {

// A SHA-256 digest as bytes; the chunk store names things by it.
struct Digest {
  std::array<uint8_t, 32> bytes{};

  // 64 lowercase hexadecimal digits.
  std::string hex() const;
  // The digest written as 64 hexadecimal digits of either case, or nothing.
  static std::optional<Digest> fromHex(std::string_view text);

  friend bool operator==(const Digest&, const Digest&) = default;
};

// A failure of OpenSSL (it cannot allocate, or a provider is missing) is kept and
// reported by finish: no digest is ever made of part of the data.
class Sha256 {
 public:
  Sha256();
  void update(const char* data, size_t size);
  // The digest, or what failed; the object is spent afterwards.
  [[nodiscard]] Result<Digest> finish();
  // Lowercase hex of the digest, or what failed; the object is spent afterwards.
  [[nodiscard]] Result<std::string> finishHex();

 private:
  bool failed_ = false;
  std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>> ctx_;
};

// The digest of bytes held in memory.
[[nodiscard]] Result<Digest> sha256Of(std::string_view bytes);

// Size of the blocks in which files and bodies are streamed through the digest.
inline constexpr size_t kHashBlockSize = 32 * 1024;

}  // namespace tovin
