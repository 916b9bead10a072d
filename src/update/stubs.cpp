// Placeholders until the real pieces land.
#include "update/check.h"
#include "update/download.h"
#include "update/http_client.h"
#include "update/manifest.h"
#include "update/server_url.h"

namespace tovin {

// A function-local static: one client for the process, built on the first call.
HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}
// Every request fails in the client's 'Get "URL": cause' form, so callers always take their
// network-error path.
Result<Response> HttpClient::get(std::string_view url) {
  return Error("Get \"" + std::string(url) + "\": not implemented");
}
std::string manifestFile() { return "manifest-linux.json"; }
// On success the result is an empty Manifest regardless of the response's status.
Result<Manifest> fetchManifest() {
  auto r = HttpClient::shared().get(std::string(updateServerURL) + manifestFile());
  if (!r) return wrapError("impossibile scaricare " + manifestFile(), r.error());
  return Manifest{};
}
Result<Manifest> decodeManifest(const ByteReader&) { return Error("not implemented"); }
Result<std::string> calculateFileHash(const std::string&) { return Error("not implemented"); }
// Always an empty set, so a start sees nothing outdated.
UpdateSet categorizeFilesForUpdate(const Manifest&, const std::string&) { return {}; }
// Every download fails, whatever the URL, path and expected hash.
Status downloadFile(const std::string&, const std::string&, const std::string&) {
  return Error("not implemented");
}

}  // namespace tovin
