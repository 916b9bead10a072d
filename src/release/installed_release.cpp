/*
 * Keeps the highest installed release's sequence number as a decimal line ending in a newline, in
 * a file inside the install folder, and uses it as the lowest sequence a signed manifest may
 * carry. ReleaseRecord::fetch picks one of three paths: a TUF fetch, an unsigned fetch without
 * keys, or a signed fetch bounded by the recorded number, which also stores the verified sequence.
 * installed() later raises the record to that sequence, so nothing is written unless a signed
 * fetch succeeded first.
 */
#include "release/installed_release.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/status_macros.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "release/tuf_manifest.h"

namespace tovin {
namespace {

// "42\n" at most 21 bytes; anything longer is no record.
constexpr size_t kMaxRecordBytes = 32;

std::string recordPath(const std::string& installDir) {
  return joinPath({installDir, installedReleaseFile});
}

}  // namespace

Result<uint64_t> readInstalledRelease(const std::string& installDir) {
  const std::string path = recordPath(installDir);
  const Error noNumber(ErrorKind::Disk, "unreadable record of the installed release: " + path +
                                            " does not hold a release number");
  Result<std::string> text = readSmallFile(path, kMaxRecordBytes, noNumber.message());
  if (!text.ok()) {
    // A missing record means nothing is recorded yet: 0 lets any signed sequence through.
    if (text.error().sysErrno() == ENOENT) return uint64_t{0};
    if (text.error().sysErrno() == 0) return noNumber;
    return wrapError("unreadable record of the installed release", text.error());
  }
  std::optional<uint64_t> sequence;
  // The newline is required: "42\n" yields 42, while "42" alone is refused as holding no number.
  if (text->ends_with('\n'))
    sequence = parseSequence(std::string_view(*text).substr(0, text->size() - 1));
  if (!sequence) return noNumber;
  return *sequence;
}

Status recordInstalledRelease(const std::string& installDir, uint64_t sequence) {
  Result<uint64_t> recorded = readInstalledRelease(installDir);
  // The record is never lowered. A record that cannot be read is overwritten rather than blocking
  // the write.
  if (recorded.ok() && *recorded >= sequence) return OkStatus();
  return writeFileAtomically(recordPath(installDir), std::to_string(sequence) + "\n");
}

Result<Manifest> ReleaseRecord::fetch(const std::string& installDir) {
  if (!server_.tufRoot.empty()) return fetchTufManifest(server_, installDir, std::time(nullptr));
  if (server_.publicKeys.empty()) return fetchManifest(server_);
  // Any failure to read the record stops the fetch, so no manifest is taken without its lower
  // bound.
  ASSIGN_OR_RETURN(uint64_t recorded, readInstalledRelease(installDir),
                   "impossibile verificare " + manifestFile());
  Result<SignedManifest> manifest = fetchSignedManifest(server_, recorded);
  if (!manifest.ok()) return manifest.error();
  sequence_ = manifest->signature->statement.sequence;
  const std::string record = recordPath(installDir);
  // An entry whose local path resolves to the record file is dropped, so the returned list never
  // names it.
  std::erase_if(manifest->entries, [&](const FileEntry& entry) {
    return getLocalPath(installDir, entry.Path) == record;
  });
  return std::move(manifest->entries);
}

void ReleaseRecord::installed(const std::string& installDir) const {
  // Does nothing without a stored sequence, and the write's status is discarded.
  if (sequence_) (void)recordInstalledRelease(installDir, *sequence_);
}

}  // namespace tovin
