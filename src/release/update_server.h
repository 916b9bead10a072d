// The update server as every request of the launcher reaches it: one client, one base
// address, and the keys its manifests must be signed with. Made once, in main, and passed
// to the manifest's fetch and to every download, so that all of them go the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace tovin {

// How long a launcher with keys waits for the manifest and its signature together (a
// client of The Update Framework: for the metadata and the manifest together): a
// server that sends them a byte at a time must not hold the start-up for ever, while a
// large manifest on a slow line still arrives. Only tests pass other values.
struct ManifestDeadline {
  std::chrono::milliseconds base{60000};
  // Each this many bytes received earn one second more.
  uint64_t floorBytesPerSecond = 16 * 1024;
};

struct UpdateServer {
  HttpClient& client;
  std::string baseUrl;  // https, ending in '/'; request URLs are it followed by a path
  // Ed25519 public keys (PEM); empty: manifests are used unsigned, no signature is asked for.
  std::span<const std::string_view> publicKeys = {};
  // With keys: the product a statement must name; empty: any product, or none.
  std::string_view product = {};
  ManifestDeadline manifestDeadline = {};
  // Built with the store option: the chosen files come through the chunk store, many at a
  // time, instead of one whole file after another.
  bool chunkStore = false;
  // Built as a client of The Update Framework: the root metadata it starts from
  // (release/tuf_manifest.h); never with keys. Empty: no such metadata is asked for.
  std::string_view tufRoot = {};

  std::string urlOf(std::string_view relative) const { return baseUrl + std::string(relative); }
};

}  // namespace tovin
