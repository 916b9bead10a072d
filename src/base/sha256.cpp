/*
 * Hashes data with SHA-256 through an OpenSSL digest context and converts digests to and from hex.
 * A failure in the constructor or in any update sets failed_, later updates are skipped, and
 * finish turns it into an Error; finish marks the object spent either way.
 */
#include "base/sha256.h"

#include <openssl/err.h>

#include "base/hex.h"
#include "base/status_macros.h"

namespace tovin {

std::string Digest::hex() const {
  return text::toHex(bytes.data(), bytes.size());
}

std::optional<Digest> Digest::fromHex(std::string_view digits) {
  Digest digest;
  // Exactly 64 digits are required before any is read.
  if (digits.size() != 2 * digest.bytes.size()) return std::nullopt;
  for (size_t i = 0; i < digest.bytes.size(); ++i) {
    const int high = text::hexDigitValue(digits[2 * i]);
    const int low = text::hexDigitValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest.bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return digest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A null context short-circuits before EVP_DigestInit_ex can see it.
  failed_ = !ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::update(const char* data, size_t size) {
  if (!failed_ && EVP_DigestUpdate(ctx_.get(), data, size) != 1) failed_ = true;
}

Result<Digest> Sha256::finish() {
  Digest digest;
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest.bytes.data(), &length) != 1 ||
      length != digest.bytes.size()) {
    // The queue would otherwise turn up in the words of a later TLS error.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "out of memory";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    failed_ = true;
    return Error(std::string("SHA-256: ") + reason);
  }
  // Set on success too, so a later update or a second finish fails instead of reusing the
  // finalised context.
  failed_ = true;  // spent
  return digest;
}

Result<std::string> Sha256::finishHex() {
  ASSIGN_OR_RETURN(auto digest, finish());
  return digest.hex();
}

Result<Digest> sha256Of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish();
}

}  // namespace tovin
