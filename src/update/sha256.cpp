/*
 * Computes SHA-256 incrementally through an OpenSSL EVP context, recording any setup or update
 * failure in failed_ so later updates do nothing and finishHex reports the error instead of a
 * digest. Call update any number of times, then finishHex once.
 */
#include "update/sha256.h"

#include <openssl/err.h>

#include "text/hex.h"

namespace tovin {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  failed_ = !ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::update(const char* data, size_t size) {
  if (!failed_ && EVP_DigestUpdate(ctx_.get(), data, size) != 1) failed_ = true;
}

Result<std::string> Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
    // The queue would otherwise turn up in the words of a later TLS error.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "out of memory";
    // When the queue holds no code, the preset text is kept as the reason.
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return Error(std::string("SHA-256: ") + reason);
  }
  return text::toHex(digest, length);
}

}  // namespace tovin
