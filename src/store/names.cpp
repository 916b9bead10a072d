/*
 * Builds store paths from digests: the index path lowercases the given hex, and chunk paths fan
 * out by their first two hex digits.
 */
#include "store/names.h"

#include "base/ascii.h"

namespace tovin::store {

std::string indexPath(std::string_view fileHashHex) {
  return std::string(kStoreRoot) + "index/" + text::toLowerAscii(fileHashHex);
}

std::string chunkPath(const Digest& digest) {
  const std::string hex = digest.hex();
  std::string path(kStoreRoot);
  path += "chunks/";
  path += std::string_view(hex).substr(0, 2);
  path += '/';
  path += hex;
  return path;
}

}  // namespace tovin::store
