// Fetching the chosen files through the chunk store, for the launcher built with the
// store option: many requests at once, chunks already on disk reused, and what was
// verified kept for the next start when a download is cut short. Every file still ends
// as downloadFile's do: the whole content checked against Hash, fsync, rename.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/update_server.h"
#include "sys/commit_gate.h"

namespace tovin {

struct StoreFile {
  std::string localPath;   // where the file belongs, from getLocalPath
  std::string remotePath;  // the entry's Path
  std::string hash;        // the entry's Hash
};

// The most requests in flight at once; the memory the engine holds is bounded by it (a
// chunk's frame and its plain bytes, and the client's buffer, per request), plus the
// indexes of the files in progress.
inline constexpr size_t kStoreRequestsInFlight = 48;

// Brings every file of `files` into place. For each: a file the store holds as one chunk
// is fetched as that chunk; otherwise its index is fetched, its chunks are taken from the
// file's own partial download, the old copies of `files` and the files of `seeds` where
// they can be found, and only the rest is fetched. `seeds` are files whose content the
// check found to be their manifest entry's: no other local file is read, so what an
// index asks for tells its server nothing of the player's own files. A file without an index is
// fetched whole as downloadFile does, beside the chunks of the others. `fileDone(i)` is called as
// files[i] is committed, on one of the engine's threads, never two at once. The first error ends
// the run; a stop request ends it as soon as the requests in flight notice. Either way each partial
// download stays beside its target with what was verified so far, readable by its owner
// alone until it is in place, where it gets the mode downloadFile would give it. Its lasting steps
// (the folders, each rename) go through `gate` when one is given, as downloadFile's do.
[[nodiscard]] Status downloadFromStore(const UpdateServer& server,
                                       const std::vector<std::string>& seeds,
                                       const std::vector<StoreFile>& files,
                                       const std::function<void(size_t)>& fileDone,
                                       std::stop_token stop = {}, CommitGate* gate = nullptr);

// The partial download of the file at `localPath` with content `hash`: beside it, named
// so that a later start finds it again and the sweep can tell whether it is still wanted.
std::string partialPathOf(const std::string& localPath, std::string_view hash);
bool isPartialName(std::string_view name);

}  // namespace tovin
