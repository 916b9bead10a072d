// Fetching one manifest entry into place, verified. Called on the download worker only.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"
#include "release/file_entry.h"
#include "release/update_server.h"
#include "sys/commit_gate.h"

namespace tovin {

// Streams `remotePath` below the server's address into a temporary file beside
// `localPath` while hashing it, and renames it over `localPath` only when the digest
// equals `hash` (letter case ignored). On any failure `localPath` is exactly as before and
// no temporary file remains. A stop request ends it the same way within a moment, with an
// error. Its lasting steps, the folders and the rename, go through `gate` when one is given:
// once it is closed they are not taken, and the call fails.
[[nodiscard]] Status downloadFile(const UpdateServer& server, const std::string& localPath,
                                  const std::string& remotePath, const std::string& hash,
                                  std::stop_token stop = {}, CommitGate* gate = nullptr);

// Deletes the temporary files that a launcher killed during a download left in the
// folders the manifest's entries map to. A temporary file that a running launcher is
// still writing is never touched. Reports nothing; call before the local check.
void removeStaleDownloads(const Manifest& manifest, const std::string& installDir);

}  // namespace tovin
