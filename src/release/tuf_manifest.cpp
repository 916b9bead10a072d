#include "release/tuf_manifest.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/status_macros.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "release/arrival_deadline.h"
#include "release/manifest.h"
#include "release/manifest_decoder.h"
#include "release/tuf_client.h"
#include "release/tuf_store.h"

namespace tovin {
namespace {

// What the launcher says went wrong: a file that did not come, or one that came and was
// refused.
std::string failedTo(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Network:
    case ErrorKind::ServerStatus:
    case ErrorKind::Stopped:
      return "impossibile scaricare " + manifestFile();
    default:
      return "impossibile verificare " + manifestFile();
  }
}

// One file of the repository, whole: more than `cap` bytes is `tooLarge`, refused before
// more is read. Another status than 200 is an error of kind ServerStatus, which for a root
// version ends the chain.
Result<std::string> fetchWhole(const UpdateServer& server, const std::string& path, size_t cap,
                               Error tooLarge, ArrivalDeadline& deadline) {
  BoundedFetch how;
  how.limit = cap;
  how.tooLarge = std::move(tooLarge);
  // The next root version's probe ends most starts' chains with a 404, whose connection
  // then serves the timestamp.
  how.drainStatus = 404;
  how.received = [&deadline](size_t bytes) { deadline.received(bytes); };
  std::string body;
  ASSIGN_OR_RETURN(int status,
                   fetchBounded(server.client, server.urlOf(path), how, body, deadline.token()));
  if (status != 200) {
    return Error(ErrorKind::ServerStatus,
                 "il server ha risposto con codice: " + std::to_string(status));
  }
  return body;
}

Result<Manifest> decodeFromMemory(std::string_view bytes) {
  size_t at = 0;
  return decodeManifest([&](char* buffer, size_t size) -> Result<size_t> {
    const size_t n = std::min(size, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return n;
  });
}

Result<Manifest> fetchTrusted(const UpdateServer& server, const std::string& installDir,
                              std::time_t now, ArrivalDeadline& deadline) {
  const std::string file = manifestFile();
  const std::string storeFolder = joinPath({installDir, kTufStoreFolder});
  // The client names the file in its errors.
  TufFetch fetch = [&](const std::string& name, size_t cap) {
    return fetchWhole(server, std::string(kTufMetadataFolder) + name, cap,
                      Error(ErrorKind::Signature,
                            "more than " + std::to_string(cap) + " bytes, the most it may have"),
                      deadline);
  };
  TufClient client(std::string(server.tufRoot), TufStore(storeFolder), std::move(fetch),
                   {std::string(server.product), now});
  if (Status refreshed = client.refresh(); !refreshed.ok()) {
    return wrapError(failedTo(refreshed.error()), refreshed.error());
  }
  ASSIGN_OR_RETURN(TufTarget target, client.target(file), "impossibile verificare " + file);
  if (target.length > kMaxManifestBytes) {
    return wrapError("impossibile verificare " + file,
                     Error(ErrorKind::Signature, "the target " + file + " is listed with " +
                                                     std::to_string(target.length) +
                                                     " bytes, more than a manifest may have"));
  }
  // Fetched whole, no longer than its length, and checked before the decoder sees a byte:
  // an endless body or a gzip bomb costs at most the listed length.
  Result<std::string> bytes = fetchWhole(
      server, std::string(kTufTargetsFolder) + target.fileName, target.length,
      Error(ErrorKind::Signature, "the target " + file + " has more than the " +
                                      std::to_string(target.length) + " bytes it is listed with"),
      deadline);
  if (!bytes.ok()) return wrapError(failedTo(bytes.error()), bytes.error());
  RETURN_IF_ERROR(checkTufTarget(target, *bytes), "impossibile verificare " + file);
  ASSIGN_OR_RETURN(Manifest manifest, decodeFromMemory(*bytes), "impossibile decodificare " + file);
  // The kept metadata is the launcher's own, whatever a release says of it.
  std::erase_if(manifest, [&](const FileEntry& entry) {
    const std::optional<std::string> local = getLocalPath(installDir, entry.Path);
    return local && (*local == storeFolder || local->starts_with(storeFolder + "/"));
  });
  return manifest;
}

}  // namespace

Result<Manifest> fetchTufManifest(const UpdateServer& server, const std::string& installDir,
                                  std::time_t now) {
  ArrivalDeadline deadline(server.manifestDeadline, "the release metadata and the manifest");
  Result<Manifest> manifest = fetchTrusted(server, installDir, now, deadline);
  // Whatever the stop broke off says less than why it was stopped.
  if (!manifest.ok() && deadline.expired()) {
    return wrapError("impossibile scaricare " + manifestFile(), deadline.error());
  }
  return manifest;
}

}  // namespace tovin
