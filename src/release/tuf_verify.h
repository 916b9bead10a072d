// Signatures on release metadata: a role's threshold of keys, as root names them.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "release/tuf_metadata.h"

namespace tovin {

// Whether `signatures` over `signedBytes` meet `role`'s threshold among `root`'s keys. Each
// key counts once however it is listed: a key ID given twice in the role or in the
// signatures, and one key's material listed under two IDs, are one key. A signature whose
// key ID the role does not list, a key of a type other than Ed25519 and a signature that
// does not verify count for nothing. Else "ROLE metadata is signed by N of the M keys it
// needs", of kind Signature.
[[nodiscard]] Status verifyTufThreshold(std::string_view signedBytes,
                                        std::span<const TufSignature> signatures,
                                        const TufRoot& root, TufRole role);

template <class Role>
[[nodiscard]] Status verifyTufThreshold(const TufMetadata<Role>& metadata, const TufRoot& root,
                                        TufRole role) {
  return verifyTufThreshold(metadata.signedBytes, metadata.signatures, root, role);
}

}  // namespace tovin
