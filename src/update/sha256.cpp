#include "update/sha256.h"

#include <new>

#include "text/hex.h"

namespace tovin {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // These fail only when OpenSSL cannot allocate; the launcher treats that like any
  // other allocation failure.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::update(const char* data, size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &length);
  return text::toHex(digest, length);
}

}  // namespace tovin
