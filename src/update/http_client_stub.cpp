// Placeholder until the real client lands.
#include "update/http_client.h"

namespace tovin {

HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}
Result<Response> HttpClient::get(std::string_view url) {
  return Error("Get \"" + std::string(url) + "\": not implemented");
}

}  // namespace tovin
