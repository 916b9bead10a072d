// The Ed25519 public keys (PEM text) that the update server's manifest must be signed
// with, fixed when the launcher is built. Empty: the manifest is used unsigned and no
// signature is ever requested.
#pragma once

#include <span>
#include <string_view>

namespace tovin {

extern const std::span<const std::string_view> updatePublicKeys;

}  // namespace tovin
