#include "update/manifest.h"

#include <string>

#include "core/paths.h"
#include "update/http_client.h"

namespace tovin {

std::string manifestFile() {
  return "manifest-" + std::string(platformName) + ".json";
}

Result<Manifest> fetchManifestFrom(HttpClient& client, std::string_view serverUrl) {
  const std::string file = manifestFile();
  Result<Response> response = client.get(std::string(serverUrl) + file);
  if (!response) return wrapError("impossibile scaricare " + file, response.error());
  // The body is closed unread when it goes out of scope: a 404 page is not a manifest.
  if (response->status != 200) {
    return Error("il server ha risposto con codice: " + std::to_string(response->status));
  }
  ResponseBody* body = response->body.get();
  Result<Manifest> manifest = decodeManifest([body](char* buffer, size_t size) -> Result<size_t> {
    return body ? body->read(buffer, size) : Result<size_t>(size_t{0});
  });
  if (!manifest) return wrapError("impossibile decodificare " + file, manifest.error());
  return manifest;
}

}  // namespace tovin
