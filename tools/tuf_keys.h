// `tovin-manifest keys`: the publisher's keys for release metadata in The Update
// Framework's format (release/tuf_metadata.h), and the signed documents made with them.
// The keys live in one folder, KEYDIR:
//   ROLE-ID.key.pem   an Ed25519 private key (PKCS#8 PEM, mode 0600); ID is the first 16
//                     hexadecimal digits of its key ID, ROLE the role it was made for
//   ROLE-ID.pub.pem   its public key, beside it
//   N.root.json       every root version made, signed (1.root.json the first)
//   root.json         a copy of the newest: the root to build a launcher with
// Which key signs for which role is the newest root's to say: a role is signed by every
// key in KEYDIR that root lists for it, so a key rotated out is never used again, whether
// its file is still there or not. Root keys are needed only to make a new root: they may
// live on removable media, copied into KEYDIR for `keys rotate` alone.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/signature.h"
#include "release/tuf_json.h"
#include "release/tuf_metadata.h"
#include "reporter.h"

namespace tovin::tools {

// Root keys a repository may have, and the lifetime of each root version made.
inline constexpr unsigned kMaxTufRootKeys = 16;
inline constexpr long kTufRootLifetime = 365L * 86400;
// The format version the metadata written here declares.
inline constexpr std::string_view kTufSpecVersion = "1.0.31";

struct TufKeysInit {
  std::string dir;
  unsigned rootKeys = 1;
  unsigned rootThreshold = 1;
};

// Makes KEYDIR (0700; an empty one may be there) with keys for every role, `rootKeys`
// for root and one each for targets, snapshot and timestamp, and root version 1
// (consistent snapshots, expiring in a year), signed by its root keys. Replaces nothing.
[[nodiscard]] Status initTufKeys(const TufKeysInit& options, Reporter& reporter);

struct TufKeysRotate {
  std::string dir;
  TufRole role = TufRole::kTargets;
  unsigned keys = 0;                  // how many new keys; 0: as many as the role has
  std::optional<unsigned> threshold;  // the role's new threshold; none: as before
};

// New keys for the role, and root version N+1 naming them in place of the role's old
// ones (the same keys for the other roles, a fresh year of life), signed by a threshold
// of root version N's keys and of its own. Written to KEYDIR only: the next publish or
// timestamp puts it on the site.
[[nodiscard]] Status rotateTufKeys(const TufKeysRotate& options, Reporter& reporter);

// KEYDIR as signing reads it: the root versions, checked as a launcher checks them (each
// signed by the one before and by itself), and the private keys, by key ID.
struct TufKeyring {
  std::string dir;
  std::vector<std::string> roots;  // every root version's bytes, version 1 first
  TufMetadata<TufRoot> root;       // the newest
  std::map<std::string, Ed25519Key> privateKeys;
  std::map<std::string, std::string> keyFiles;  // key ID -> private key file, for messages
};

// Fails when a root version is missing or does not follow its predecessor, and when a
// private key can be read by anyone but its owner (chmod 600 it: a key others could read
// may be theirs already).
[[nodiscard]] Result<TufKeyring> loadTufKeys(const std::string& dir);

// The document {"signed": SIGNED, "signatures": [...]} as a file holds it, signed by
// every key of `ring` that each of `roots` lists for `role`: fails, naming the role,
// when that meets the threshold of one of them. A new root is signed for the old root
// and itself; every other role for the newest root alone.
[[nodiscard]] Result<std::string> signTufDocument(const TufKeyring& ring,
                                                  const std::vector<const TufRoot*>& roots,
                                                  TufRole role, const JsonValue& signedPart);

// Values to build metadata with.
JsonValue jsonText(std::string text);
JsonValue jsonInteger(int64_t number);
JsonValue jsonBool(bool value);
JsonValue jsonObject(std::vector<JsonMember> members);

// "_type", "spec_version", "version" and "expires" of a role, to add its own members to.
JsonValue tufCommonPart(TufRole role, uint64_t version, std::time_t expires);

// "1 day", "30 days", "12 hours": a lifetime as the tool tells it.
std::string lifetimeText(long seconds);

}  // namespace tovin::tools
