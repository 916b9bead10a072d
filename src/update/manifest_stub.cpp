// Placeholder until the real decoder lands.
#include "update/manifest.h"
#include "update/http_client.h"
#include "update/server_url.h"

namespace tovin {

std::string manifestFile() { return "manifest-linux.json"; }
// Sends the GET only so a transport error surfaces under the download wording; any response,
// whatever its status, yields an empty Manifest.
Result<Manifest> fetchManifest() {
  auto r = HttpClient::shared().get(std::string(updateServerURL) + manifestFile());
  if (!r) return wrapError("impossibile scaricare " + manifestFile(), r.error());
  return Manifest{};
}
Result<Manifest> decodeManifest(const ByteReader&) { return Error("not implemented"); }

}  // namespace tovin
