/*
 * Downloads this platform's update manifest and, when the server carries public keys, accepts it
 * only if a detached signature file fetched afterwards verifies over the exact bytes received. The
 * response body is streamed into decodeManifest through a ByteReader; on the signed path a
 * ManifestDigest sits between them, counting and hashing every byte, and is drained to the end
 * once decoding stops. The manifest body must be fully read and released before the signature
 * request is sent, and the decoded list is returned only after checkSignature succeeds.
 */
#include "update/manifest.h"

#include <ctime>
#include <string>

#include "core/paths.h"
#include "update/http_client.h"
#include "update/signature.h"

namespace tovin {
namespace {

// The signature file's text, refused unread past kMaxSignatureBytes.
Result<std::string> fetchSignature(HttpClient& client, const std::string& url) {
  Result<Response> response = client.get(url);
  if (!response.ok()) return wrapError("no signature", response.error());
  // A transport failure keeps its own kind under "no signature", but a non-200 status becomes a
  // Signature-kind error wrapping a ServerStatus cause.
  if (response->status != 200) {
    return wrapError(ErrorKind::Signature, "no signature",
                     Error(ErrorKind::ServerStatus, "il server ha risposto con codice: " +
                                                        std::to_string(response->status)));
  }
  std::string text;
  char buffer[1024];
  for (;;) {
    // A response without a body reads as already ended, so the loop returns an empty string.
    Result<size_t> got =
        response->body ? response->body->read(buffer, sizeof buffer) : Result<size_t>(size_t{0});
    if (!got.ok()) return wrapError("unreadable signature", got.error());
    if (*got == 0) return text;
    // Checked before appending, so text never grows past kMaxSignatureBytes: with 4000 bytes held
    // and a 1024-byte read, 5024 > 4096 fails and the chunk is never stored.
    if (text.size() + *got > kMaxSignatureBytes) {
      return Error(ErrorKind::Signature, "malformed signature: longer than " +
                                             std::to_string(kMaxSignatureBytes) + " bytes");
    }
    text.append(buffer, *got);
  }
}

Status checkSignature(HttpClient& client, const std::string& url,
                      std::span<const std::string_view> publicKeys, uint64_t length,
                      const std::string& sha256) {
  // Keys load before any request, so a key that fails to load ends the check without fetching the
  // signature file.
  Result<std::vector<Ed25519Key>> keys = loadPublicKeys(publicKeys);
  if (!keys.ok()) return keys.error();
  Result<std::string> text = fetchSignature(client, url);
  if (!text.ok()) return text.error();
  // The wall-clock time feeds the expiry check; the index of the key that verified is only used as
  // a success signal.
  Result<size_t> signer = checkSignatureFile(*text, *keys, length, sha256, std::time(nullptr));
  if (!signer.ok()) return signer.error();
  return OkStatus();
}

}  // namespace

std::string manifestFile() {
  return "manifest-" + std::string(platformName) + ".json";
}

Result<Manifest> fetchManifest(const UpdateServer& server) {
  const std::string file = manifestFile();
  Result<Response> response = server.client.get(server.urlOf(file));
  if (!response.ok()) return wrapError("impossibile scaricare " + file, response.error());
  // The body is closed unread when it goes out of scope: a 404 page is not a manifest.
  if (response->status != 200) {
    return Error(ErrorKind::ServerStatus,
                 "il server ha risposto con codice: " + std::to_string(response->status));
  }
  // A raw pointer lets the reader be moved into the digest while response keeps ownership; it
  // stays valid until body.reset() below, after which readBody is no longer called. A null body
  // reads as an immediate end.
  ResponseBody* body = response->body.get();
  ByteReader readBody = [body](char* buffer, size_t size) -> Result<size_t> {
    return body ? body->read(buffer, size) : Result<size_t>(size_t{0});
  };
  // Unsigned path: bytes go straight to the decoder, with no hashing and no second request.
  if (server.publicKeys.empty()) {
    Result<Manifest> manifest = decodeManifest(readBody);
    if (!manifest.ok()) return wrapError("impossibile decodificare " + file, manifest.error());
    return manifest;
  }

  // Signed: the digest sees the decoded bytes as the decoder reads them, so the manifest
  // is still never held whole; the list is dropped unless the signature verifies.
  ManifestDigest digest(std::move(readBody));
  Result<Manifest> manifest =
      decodeManifest([&digest](char* buffer, size_t size) { return digest.read(buffer, size); });
  if (!manifest.ok()) return wrapError("impossibile decodificare " + file, manifest.error());
  // The decoder stops at the document's end, so any trailing bytes are pulled through the digest
  // here; the signed length and hash cover the whole body, not just the parsed part.
  if (Status rest = digest.readToEnd(); !rest.ok()) {
    return wrapError("impossibile decodificare " + file, rest.error());
  }
  // Read to its end, the body gives its connection back for the signature's request.
  response->body.reset();
  Result<std::string> received = digest.finishHex();
  if (!received.ok()) return wrapError("impossibile verificare " + file, received.error());
  // The signature is looked up beside the manifest on the same server, and checked against the
  // length and hex digest the digest recorded.
  Status verified = checkSignature(server.client, server.urlOf(file + ".sig"), server.publicKeys,
                                   digest.length(), *received);
  if (!verified.ok()) return wrapError("impossibile verificare " + file, verified.error());
  return manifest;
}

}  // namespace tovin
