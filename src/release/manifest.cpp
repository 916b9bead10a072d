#include "release/manifest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/status_macros.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "release/signature.h"

namespace tovin {
namespace {

using Clock = std::chrono::steady_clock;

// Stops the manifest's and the signature's requests once they have taken longer than the
// deadline allows for the bytes received so far.
class ArrivalDeadline {
 public:
  explicit ArrivalDeadline(const ManifestDeadline& limits)
      : limits_(limits), watchdog_([this](std::stop_token own) { watch(own); }) {}
  // Passed to every request; requested once the time is up.
  std::stop_token token() const { return expired_.get_token(); }
  void received(size_t bytes) { bytes_ += bytes; }
  bool expired() const { return expired_.stop_requested(); }
  Error error() const {
    return Error(ErrorKind::Network, "the manifest and its signature did not arrive within " +
                                         std::to_string(allowed(bytes_).count() / 1000) + " s");
  }

 private:
  std::chrono::milliseconds allowed(uint64_t bytes) const {
    return limits_.base + std::chrono::milliseconds(
                              bytes * 1000 / std::max<uint64_t>(limits_.floorBytesPerSecond, 1));
  }
  void watch(std::stop_token own) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    for (;;) {
      // Bytes that arrived meanwhile move the end further out.
      const Clock::time_point end = start_ + allowed(bytes_);
      if (Clock::now() >= end) {
        expired_.request_stop();
        return;
      }
      woken.wait_until(lock, own, end, [] { return false; });
      if (own.stop_requested()) return;
    }
  }

  const ManifestDeadline limits_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<uint64_t> bytes_ = 0;
  std::stop_source expired_;
  std::jthread watchdog_;  // last member: stopped and joined before the others go
};

// The signature file's text, refused unread past kMaxSignatureBytes.
Result<std::string> fetchSignature(HttpClient& client, const std::string& url,
                                   ArrivalDeadline& deadline) {
  ASSIGN_OR_RETURN(Response response, client.get(url, deadline.token()), "no signature");
  if (response.status != 200) {
    return wrapError(ErrorKind::Signature, "no signature",
                     Error(ErrorKind::ServerStatus,
                           "il server ha risposto con codice: " + std::to_string(response.status)));
  }
  std::string text;
  char buffer[1024];
  for (;;) {
    ASSIGN_OR_RETURN(
        size_t got,
        response.body ? response.body->read(buffer, sizeof buffer) : Result<size_t>(size_t{0}),
        "unreadable signature");
    if (got == 0) return text;
    deadline.received(got);
    if (text.size() + got > kMaxSignatureBytes) {
      return Error(ErrorKind::Signature, "malformed signature: longer than " +
                                             std::to_string(kMaxSignatureBytes) + " bytes");
    }
    text.append(buffer, got);
  }
}

Result<VerifiedStatement> checkSignature(const UpdateServer& server, ArrivalDeadline& deadline,
                                         uint64_t length, const std::string& sha256,
                                         uint64_t minSequence) {
  ASSIGN_OR_RETURN(std::vector<Ed25519Key> keys, loadPublicKeys(server.publicKeys));
  ASSIGN_OR_RETURN(std::string text,
                   fetchSignature(server.client, server.urlOf(manifestFile() + ".sig"), deadline));
  return checkSignatureFile(
      text, keys, length, sha256,
      {manifestFile(), std::string(server.product), minSequence, std::time(nullptr)});
}

Result<SignedManifest> fetchSigned(const UpdateServer& server, uint64_t minSequence,
                                   ArrivalDeadline& deadline) {
  const std::string file = manifestFile();
  ASSIGN_OR_RETURN(Response response, server.client.get(server.urlOf(file), deadline.token()),
                   "impossibile scaricare " + file);
  if (response.status != 200) {
    return Error(ErrorKind::ServerStatus,
                 "il server ha risposto con codice: " + std::to_string(response.status));
  }
  ResponseBody* body = response.body.get();
  // The digest sees the decoded bytes as the decoder reads them, so the manifest is still
  // never held whole; the list is dropped unless the signature verifies.
  ManifestDigest digest([body, &deadline](char* buffer, size_t size) -> Result<size_t> {
    Result<size_t> got = body ? body->read(buffer, size) : Result<size_t>(size_t{0});
    if (got.ok()) deadline.received(*got);
    return got;
  });
  ASSIGN_OR_RETURN(Manifest manifest, decodeManifest([&digest](char* buffer, size_t size) {
                     return digest.read(buffer, size);
                   }),
                   "impossibile decodificare " + file);
  RETURN_IF_ERROR(digest.readToEnd(), "impossibile decodificare " + file);
  // Read to its end, the body gives its connection back for the signature's request.
  response.body.reset();
  ASSIGN_OR_RETURN(std::string received, digest.finishHex(), "impossibile verificare " + file);
  ASSIGN_OR_RETURN(VerifiedStatement verified,
                   checkSignature(server, deadline, digest.length(), received, minSequence),
                   "impossibile verificare " + file);
  return SignedManifest{std::move(manifest), std::move(verified)};
}

}  // namespace

std::string manifestFile() {
  return "manifest-" + std::string(platformName) + ".json";
}

Result<SignedManifest> fetchSignedManifest(const UpdateServer& server, uint64_t minSequence) {
  if (!server.publicKeys.empty()) {
    ArrivalDeadline deadline(server.manifestDeadline);
    Result<SignedManifest> manifest = fetchSigned(server, minSequence, deadline);
    // Whatever the stop broke off says less than why it was stopped.
    if (!manifest.ok() && deadline.expired()) {
      return wrapError("impossibile scaricare " + manifestFile(), deadline.error());
    }
    return manifest;
  }
  const std::string file = manifestFile();
  ASSIGN_OR_RETURN(Response response, server.client.get(server.urlOf(file)),
                   "impossibile scaricare " + file);
  // The body is closed unread when it goes out of scope: a 404 page is not a manifest.
  if (response.status != 200) {
    return Error(ErrorKind::ServerStatus,
                 "il server ha risposto con codice: " + std::to_string(response.status));
  }
  ResponseBody* body = response.body.get();
  ASSIGN_OR_RETURN(Manifest manifest,
                   decodeManifest([body](char* buffer, size_t size) -> Result<size_t> {
                     return body ? body->read(buffer, size) : Result<size_t>(size_t{0});
                   }),
                   "impossibile decodificare " + file);
  return SignedManifest{std::move(manifest), std::nullopt};
}

Result<Manifest> fetchManifest(const UpdateServer& server) {
  Result<SignedManifest> manifest = fetchSignedManifest(server, 0);
  if (!manifest.ok()) return manifest.error();
  return std::move(manifest->entries);
}

}  // namespace tovin
