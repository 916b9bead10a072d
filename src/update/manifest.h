// The update manifest: fetched once per start, decoded as it arrives.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_entry.h"
#include "update/byte_reader.h"
#include "update/http_client.h"
#include "update/public_keys.h"
#include "update/server_url.h"

namespace tovin {

// "manifest-linux.json"
std::string manifestFile();

// GET serverUrl + manifestFile through `client`. Only status 200 is decoded; errors in
// the launcher's own words, wrapping the client's or the decoder's. With `publicKeys`
// (Ed25519, PEM), the list is returned only when the signature file beside the manifest
// (manifestFile + ".sig") verifies with one of them over exactly the bytes received;
// otherwise "impossibile verificare manifest-linux.json: <cause>". Without keys no
// signature is requested.
[[nodiscard]] Result<Manifest> fetchManifestFrom(HttpClient& client, std::string_view serverUrl,
                                                 std::span<const std::string_view> publicKeys = {});

// The manifest of the update server this launcher was built for, checked with the keys
// it was built with, through the shared client. Inline, so that only executables that
// call it need a server address and keys linked in.
[[nodiscard]] inline Result<Manifest> fetchManifest() {
  return fetchManifestFrom(HttpClient::shared(), updateServerURL, updatePublicKeys);
}

// Decodes one JSON document (an array of {"path","hash"} objects) from `reader`, reading
// no further than the document's end. A failed read's error is returned unchanged.
[[nodiscard]] Result<Manifest> decodeManifest(const ByteReader& reader);

}  // namespace tovin
