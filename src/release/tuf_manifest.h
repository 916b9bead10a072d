// The manifest of a launcher built as a client of The Update Framework: the release
// metadata refreshed as release/tuf_client.h says, from "tuf/" below the update address,
// then manifestFile() fetched as the target the trusted targets name, no longer than its
// listed length and checked against its hashes before a byte of it is decoded. The trusted
// metadata is kept in the install folder's kTufStoreFolder between starts.
#pragma once

#include <ctime>
#include <string>

#include "base/error.h"
#include "release/file_entry.h"
#include "release/update_server.h"

namespace tovin {

// The refresh, then the manifest, all within the server's manifestDeadline, judging expiry
// against `now`. Errors read "impossibile verificare manifest-linux.json: <cause>" for
// metadata or a manifest refused, "impossibile scaricare manifest-linux.json: <cause>" for
// one that could not be fetched in time, "impossibile decodificare manifest-linux.json:
// <cause>" for a manifest that is the target but no manifest. Entries naming the kept
// metadata's folder are left out of the list.
[[nodiscard]] Result<Manifest> fetchTufManifest(const UpdateServer& server,
                                                const std::string& installDir, std::time_t now);

}  // namespace tovin
