// The update manifest: fetched once per start, decoded as it arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/byte_reader.h"
#include "release/file_entry.h"
#include "release/signature.h"
#include "release/update_server.h"

namespace tovin {

// "manifest-linux.json"
std::string manifestFile();

// A manifest as a launcher may use it and, with keys, the statement that vouched for it.
struct SignedManifest {
  Manifest entries;
  std::optional<VerifiedStatement> signature;  // with keys only
};

// GET manifestFile below the server's address. Only status 200 is decoded; errors in the
// launcher's own words, wrapping the client's or the decoder's. With the server's public
// keys, the list is returned only when the signature file beside the manifest
// (manifestFile + ".sig") verifies with one of them over exactly the bytes received, for
// this file and the server's product, for no older release than `minSequence`;
// otherwise "impossibile verificare manifest-linux.json: <cause>". The manifest and its
// signature must then also arrive within the server's manifestDeadline, or
// "impossibile scaricare manifest-linux.json: <cause>". Without keys no signature is
// requested and only the client's own time limits apply.
[[nodiscard]] Result<SignedManifest> fetchSignedManifest(const UpdateServer& server,
                                                         uint64_t minSequence);

// fetchSignedManifest's list, for any release sequence.
[[nodiscard]] Result<Manifest> fetchManifest(const UpdateServer& server);

// Decodes one JSON document (an array of {"path","hash"} objects) from `reader`, reading
// no further than the document's end. A failed read's error is returned unchanged.
[[nodiscard]] Result<Manifest> decodeManifest(const ByteReader& reader);

}  // namespace tovin
