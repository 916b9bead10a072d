// Where the chunk store keeps things, relative to the update server's address (or to a
// store folder on the publisher's disk). Names are derived from SHA-256 digests, so a
// name never changes meaning: what is under it may be cached forever.
#pragma once

#include <string>
#include <string_view>

#include "base/sha256.h"

namespace tovin::store {

// The folder that holds every format of the store, below the update address.
inline constexpr std::string_view kStoreFolder = "store/";
// The format version is part of every name: a later format lives beside this one.
inline constexpr std::string_view kStoreRoot = "store/v1/";

// "store/v1/index/<file hash>", the hash lowercased (the manifest may write it in
// either case).
std::string indexPath(std::string_view fileHashHex);

// "store/v1/chunks/<first 2 hex digits>/<64 hex digits>" of the chunk's plain bytes.
std::string chunkPath(const Digest& digest);

}  // namespace tovin::store
