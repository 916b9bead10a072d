/*
 * Fetches the platform's manifest over HTTP and decodes it while it streams. With public keys, a
 * digest wraps the body reader, so the length and hash cover exactly the bytes the decoder reads.
 * The signature file is then fetched on the same client and checked against that length and hash,
 * the file name, the product, the minimum sequence and the current time. A single ArrivalDeadline
 * spans both requests and is told of every byte received. Without keys, the body is decoded
 * directly and the result carries no signature.
 */
#include "release/manifest.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "base/status_macros.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "release/arrival_deadline.h"
#include "release/signature.h"

namespace tovin {
namespace {

// The signature file's text, refused unread past kMaxSignatureBytes.
Result<std::string> fetchSignature(HttpClient& client, const std::string& url,
                                   ArrivalDeadline& deadline) {
  // The request carries the manifest's deadline token, so one time limit governs both downloads.
  ASSIGN_OR_RETURN(Response response, client.get(url, deadline.token()), "no signature");
  if (response.status != 200) {
    return wrapError(ErrorKind::Signature, "no signature",
                     Error(ErrorKind::ServerStatus,
                           "il server ha risposto con codice: " + std::to_string(response.status)));
  }
  std::string text;
  // A missing body reads as immediate end, which yields an empty signature text.
  char buffer[1024];
  for (;;) {
    ASSIGN_OR_RETURN(
        size_t got,
        response.body ? response.body->read(buffer, sizeof buffer) : Result<size_t>(size_t{0}),
        "unreadable signature");
    if (got == 0) return text;
    deadline.received(got);
    // The check comes before the append, so the text never exceeds kMaxSignatureBytes. A body of
    // exactly that size is still accepted.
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
  // Keys are loaded first, so a bad key list fails before any signature request is made.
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
    // Only successful reads are counted toward the deadline's received bytes.
    if (got.ok()) deadline.received(*got);
    return got;
  });
  ASSIGN_OR_RETURN(Manifest manifest, decodeManifest([&digest](char* buffer, size_t size) {
                     return digest.read(buffer, size);
                   }),
                   "impossibile decodificare " + file);
  // The decoder stops at the end of the JSON document. Reading on consumes any trailing bytes, so
  // the digest and length cover the whole body the signature must match.
  RETURN_IF_ERROR(digest.readToEnd(), "impossibile decodificare " + file);
  // Read to its end, the body gives its connection back for the signature's request.
  response.body.reset();
  ASSIGN_OR_RETURN(std::string received, digest.finishHex(), "impossibile verificare " + file);
  // Length and hash are both bound, so a body with the same hash prefix but extra bytes cannot
  // pass.
  ASSIGN_OR_RETURN(VerifiedStatement verified,
                   checkSignature(server, deadline, digest.length(), received, minSequence),
                   "impossibile verificare " + file);
  return SignedManifest{std::move(manifest), std::move(verified)};
}

}  // namespace

std::string manifestFile() {
  // With platformName "linux" this yields "manifest-linux.json".
  return "manifest-" + std::string(platformName) + ".json";
}

Result<SignedManifest> fetchSignedManifest(const UpdateServer& server, uint64_t minSequence) {
  if (!server.publicKeys.empty()) {
    // A single deadline covers both the manifest and the signature download.
    ArrivalDeadline deadline(server.manifestDeadline, "the manifest and its signature");
    Result<SignedManifest> manifest = fetchSigned(server, minSequence, deadline);
    // Whatever the stop broke off says less than why it was stopped.
    if (!manifest.ok() && deadline.expired()) {
      return wrapError("impossibile scaricare " + manifestFile(), deadline.error());
    }
    return manifest;
  }
  const std::string file = manifestFile();
  // No deadline token is passed here, so only the client's own time limits apply.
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
  // A minimum of 0 accepts any release sequence.
  Result<SignedManifest> manifest = fetchSignedManifest(server, 0);
  if (!manifest.ok()) return manifest.error();
  // Only the entries are returned; any verified statement is dropped.
  return std::move(manifest->entries);
}

}  // namespace tovin
