// The update manifest: fetched once per start, decoded as it arrives.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_entry.h"
#include "update/byte_reader.h"
#include "update/update_server.h"

namespace tovin {

// "manifest-linux.json"
std::string manifestFile();

// GET manifestFile below the server's address. Only status 200 is decoded; errors in the
// launcher's own words, wrapping the client's or the decoder's. With the server's public
// keys, the list is returned only when the signature file beside the manifest
// (manifestFile + ".sig") verifies with one of them over exactly the bytes received;
// otherwise "impossibile verificare manifest-linux.json: <cause>". Without keys no
// signature is requested.
[[nodiscard]] Result<Manifest> fetchManifest(const UpdateServer& server);

// Decodes one JSON document (an array of {"path","hash"} objects) from `reader`, reading
// no further than the document's end. A failed read's error is returned unchanged.
[[nodiscard]] Result<Manifest> decodeManifest(const ByteReader& reader);

}  // namespace tovin
