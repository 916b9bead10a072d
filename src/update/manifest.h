// The update manifest: fetched once per start, decoded as it arrives.
#pragma once

#include <string>

#include "core/error.h"
#include "core/file_entry.h"
#include "update/byte_reader.h"

namespace tovin {

// "manifest-linux.json"
std::string manifestFile();

// GET updateServerURL + manifestFile through the shared client; errors in the
// launcher's own words, wrapping the client's or the decoder's.
[[nodiscard]] Result<Manifest> fetchManifest();

// Decodes one JSON document (an array of {"path","hash"} objects) from `reader`.
[[nodiscard]] Result<Manifest> decodeManifest(const ByteReader& reader);

}  // namespace tovin
