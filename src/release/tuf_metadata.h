// Release metadata in The Update Framework's format (version 1): the four top-level roles,
// root, timestamp, snapshot and targets, decoded from their JSON with every bound a
// launcher needs against a hostile server. Each document is
//   {"signed": {...the role...}, "signatures": [{"keyid": ID, "sig": HEX}, ...]}
// and its signatures cover the canonical form of "signed" (release/tuf_json.h). Members this
// launcher does not know are kept in that form, so they are signed over like the rest.
//
// Delegated targets roles are not read: this launcher asks only for top-level targets, so
// a "delegations" member is carried (and signed over) but never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovin {

enum class TufRole : uint8_t { kRoot, kTimestamp, kSnapshot, kTargets };

// "root", "timestamp", "snapshot", "targets": the role's "_type" and its file's stem.
std::string_view tufRoleName(TufRole role);

// The most bytes a role's file may have, fetched or stored: the timestamp and snapshot
// name one or two files, targets a release's few files, root a handful of keys. A server
// that sends more is refused at this length.
inline constexpr size_t kMaxRootBytes = 512 * 1024;
inline constexpr size_t kMaxTimestampBytes = 16 * 1024;
inline constexpr size_t kMaxSnapshotBytes = 256 * 1024;
inline constexpr size_t kMaxTargetsBytes = 4 * 1024 * 1024;
size_t tufMaxBytes(TufRole role);

// More than this many keys in a root, key IDs for a role or signatures on a document are
// refused: no repository needs them, and each one may cost a verification.
inline constexpr size_t kMaxTufKeys = 64;

// The product a launcher is built for is bound to its targets by a custom member on each
// target: "custom": {"product": NAME}. A launcher built for a product takes only targets
// that name it.
inline constexpr std::string_view kTufProductField = "product";

// A public key as root lists it. Only Ed25519 ("keytype" and "scheme" "ed25519", "keyval"
// {"public": 64 hexadecimal digits}) can verify here; a key of any other type is kept, so
// that a root listing one still reads, but never verifies a signature.
struct TufKey {
  std::string keyType;
  std::string scheme;
  std::string publicKey;  // "keyval"'s "public", as written
  std::string canonical;  // the key's canonical JSON, which its ID is the digest of

  bool isEd25519() const;
};

// The key ID the format gives a key: the SHA-256 of its canonical JSON, in hexadecimal.
// Readers do not insist on it (repositories exist whose IDs are not), so it is what a
// writer gives and a check may compare, not a condition of reading.
[[nodiscard]] Result<std::string> tufKeyId(const TufKey& key);

struct TufRoleKeys {
  std::vector<std::string> keyIds;
  uint64_t threshold = 1;  // at least 1
};

struct TufSignature {
  std::string keyId;
  std::string sig;  // the raw bytes; empty where "sig" is not hexadecimal
};

// What every role holds besides its own members.
struct TufCommon {
  std::string specVersion;  // "1.x" or "1.x.y"
  uint64_t version = 0;     // at least 1
  std::time_t expires = 0;  // "expires", "YYYY-MM-DDTHH:MM:SSZ"
};

struct TufRoot {
  TufCommon common;
  bool consistentSnapshot = false;
  std::map<std::string, TufKey> keys;  // by key ID
  // The four top-level roles, each present.
  std::map<std::string, TufRoleKeys, std::less<>> roles;

  const TufRoleKeys& role(TufRole role) const;
};

// A metadata file as timestamp and snapshot describe it.
struct TufMetaFile {
  uint64_t version = 0;
  std::optional<uint64_t> length;
  std::vector<std::pair<std::string, std::string>> hashes;  // algorithm, hex; may be empty
};

struct TufTimestamp {
  TufCommon common;
  TufMetaFile snapshot;  // "meta"'s one member, "snapshot.json"
};

struct TufSnapshot {
  TufCommon common;
  std::map<std::string, TufMetaFile, std::less<>> meta;  // by file name; holds "targets.json"
};

struct TufTargetFile {
  uint64_t length = 0;
  // algorithm, hexadecimal digest, in the document's order (the first one names the file
  // in a consistent snapshot); at least one.
  std::vector<std::pair<std::string, std::string>> hashes;
  std::string product;  // "custom"'s "product"; empty when it names none
};

struct TufTargets {
  TufCommon common;
  std::map<std::string, TufTargetFile, std::less<>> targets;  // by target path
};

// A decoded document: the role, the bytes its signatures cover, and the signatures.
template <class Role>
struct TufMetadata {
  Role role;
  std::string signedBytes;  // canonical JSON of "signed"
  std::vector<TufSignature> signatures;
};

// Decoders of a whole file's bytes. They refuse a file beyond the role's length cap, JSON
// beyond its bounds, a "_type" of another role, and any member of the wrong shape, with an
// error of kind Signature that names the member ("signed.roles.timestamp.threshold: ...").
// They check no signature, version or expiry: that is release/tuf_verify.h's and the
// client's part.
[[nodiscard]] Result<TufMetadata<TufRoot>> decodeTufRoot(std::string_view bytes);
[[nodiscard]] Result<TufMetadata<TufTimestamp>> decodeTufTimestamp(std::string_view bytes);
[[nodiscard]] Result<TufMetadata<TufSnapshot>> decodeTufSnapshot(std::string_view bytes);
[[nodiscard]] Result<TufMetadata<TufTargets>> decodeTufTargets(std::string_view bytes);

}  // namespace tovin
