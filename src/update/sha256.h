// Incremental SHA-256 on OpenSSL's EVP interface, and the digest text form the
// manifest uses: 64 lowercase hexadecimal digits.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tovin {

class Sha256 {
 public:
  Sha256();
  void update(const char* data, size_t size);
  // Lowercase hex of the digest; the object is spent afterwards.
  std::string finishHex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Size of the blocks in which files and bodies are streamed through the digest.
inline constexpr size_t kHashBlockSize = 32 * 1024;

}  // namespace tovin
