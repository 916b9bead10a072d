// Incremental SHA-256 on OpenSSL's EVP interface, and the digest text form the
// manifest uses: 64 lowercase hexadecimal digits.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"

namespace tovin {

// A failure of OpenSSL (it cannot allocate, or a provider is missing) is kept and
// reported by finishHex: no digest is ever made of part of the data.
class Sha256 {
 public:
  Sha256();
  void update(const char* data, size_t size);
  // Lowercase hex of the digest, or what failed; the object is spent afterwards.
  [[nodiscard]] Result<std::string> finishHex();

 private:
  bool failed_ = false;
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Size of the blocks in which files and bodies are streamed through the digest.
inline constexpr size_t kHashBlockSize = 32 * 1024;

}  // namespace tovin
