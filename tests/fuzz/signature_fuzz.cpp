// Signature files as a launcher with a key reads them, on any bytes: whatever parses must
// read back to the very same text (one file has one reading), and is then judged with a
// fixed key against a fixed manifest, as the launcher judges it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "release/signature.h"

namespace {

// A public key of its own (the private half is not kept): no input can be signed by it,
// so every parsed file must be refused.
constexpr std::string_view kKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAQv/WqAMu33IKciGYOnXHVPnLyd7k9WkHYDeMGXnhzj4=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const std::vector<tovin::Ed25519Key>& keys() {
  static const std::vector<tovin::Ed25519Key> loaded = [] {
    auto result = tovin::loadPublicKeys({&kKey, 1});
    if (!result.ok()) std::abort();
    return std::move(*result);
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = tovin::parseSignatureFile(text);
  if (file.ok()) {
    if (tovin::statementText(file->statement) != file->statementText ||
        tovin::signatureFileText(file->statementText, file->signature) != text) {
      std::fprintf(stderr, "a signature file does not read back as written\n");
      std::abort();
    }
  }
  if (tovin::checkSignatureFile(text, keys(), 0, kEmptyDigest, {"manifest-linux.json", "", 0, 0})
          .ok()) {
    std::fprintf(stderr, "a signature verified with a key whose private half is gone\n");
    std::abort();
  }
  return 0;
}
