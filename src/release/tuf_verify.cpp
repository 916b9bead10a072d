/*
 * Counts the distinct Ed25519 keys of a role, as root names them, that have a verifying signature,
 * and succeeds as soon as the role's threshold is reached.
 */
#include "release/tuf_verify.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "release/signature.h"

namespace tovin {
namespace {

// The 32 raw bytes of an Ed25519 key as root lists it, or nothing.
std::optional<std::string> rawEd25519(const TufKey& key) {
  // Anything other than a 64-hex-digit Ed25519 key yields nothing and so cannot count.
  if (!key.isEd25519() || key.publicKey.size() != 2 * kEd25519PublicKeyBytes) return std::nullopt;
  return text::fromHex(key.publicKey);
}

}  // namespace

Status verifyTufThreshold(std::string_view signedBytes, std::span<const TufSignature> signatures,
                          const TufRoot& root, TufRole role) {
  const TufRoleKeys& keys = root.role(role);
  std::vector<std::string_view> idsSeen;
  std::vector<std::string> keysCounted;  // raw key material
  for (const std::string& id : keys.keyIds) {
    // A key ID the role lists twice is tried only once.
    if (std::find(idsSeen.begin(), idsSeen.end(), id) != idsSeen.end()) continue;
    idsSeen.push_back(id);
    const auto listed = root.keys.find(id);
    // A key ID the role names but root does not list contributes nothing.
    if (listed == root.keys.end()) continue;
    std::optional<std::string> raw = rawEd25519(listed->second);
    // Comparing raw key material means one key listed under two IDs counts once.
    if (!raw || std::find(keysCounted.begin(), keysCounted.end(), *raw) != keysCounted.end()) {
      continue;
    }
    Result<Ed25519Key> key = Ed25519Key::fromRaw(*raw);
    if (!key.ok()) continue;
    // Only signatures carrying this key ID are tried; an empty sig from a failed hex decode is
    // skipped before verification.
    const bool signs = std::any_of(signatures.begin(), signatures.end(), [&](const auto& s) {
      return s.keyId == id && !s.sig.empty() && key->verifies(signedBytes, s.sig);
    });
    if (signs) keysCounted.push_back(std::move(*raw));
    // This returns early once the threshold is met: with a threshold of 2 and the first two keys
    // signing, the remaining keys are never verified.
    if (keysCounted.size() >= keys.threshold) return OkStatus();
  }
  // For example, "timestamp metadata is signed by 1 of the 2 keys it needs".
  return Error(ErrorKind::Signature, std::string(tufRoleName(role)) + " metadata is signed by " +
                                         std::to_string(keysCounted.size()) + " of the " +
                                         std::to_string(keys.threshold) + " keys it needs");
}

}  // namespace tovin
