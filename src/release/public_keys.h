// What a launcher with keys asks of its manifest, fixed when it is built: the Ed25519
// public keys (PEM text) that the update server's manifest must be signed with, the
// product its signed statement must name, and the time the manifest and its signature
// may take. No keys: the manifest is used unsigned, no signature is ever requested, and
// neither of the others applies, unless the launcher is built as a client of The Update
// Framework instead, with the root metadata below.
#pragma once

#include <span>
#include <string_view>

#include "release/update_server.h"

namespace tovin {

extern const std::span<const std::string_view> updatePublicKeys;
// Empty: statements for any product, or for none, are taken.
extern const std::string_view updateProduct;
extern const ManifestDeadline signedManifestDeadline;
// The root metadata (root.json) of The Update Framework that a launcher built as its
// client starts from, as the file given to the build holds it; empty for every other
// build, which then never asks for that framework's metadata. Never set with keys.
extern const std::string_view updateTufRoot;

}  // namespace tovin
