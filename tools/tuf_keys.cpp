/*
 * Creates and rotates a folder of signing keys and signed root metadata. Keys are Ed25519 pairs
 * stored as PEM files, and each root version is written under a numbered name and copied to
 * root.json. loadTufKeys walks the numbered roots from version 1, checking each against its own
 * threshold and its predecessor's, then loads every owner-only private key file into a keyring
 * indexed by key ID. initTufKeys makes keys for all four roles and signs root version 1.
 * rotateTufKeys replaces one role's keys and signs the next version with the thresholds of both
 * the old and the new root. Both go through signTufDocument, which signs with every held key its
 * roots list for the role and checks the thresholds again before returning the bytes.
 */
#include "tuf_keys.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/status_macros.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "manifest_sign.h"
#include "release/tuf_verify.h"

namespace tovin::tools {
namespace {

// Private key files end in this suffix, and the public file for the same key swaps it for
// kPublicSuffix; several places below derive one path from the other this way.
constexpr std::string_view kPrivateSuffix = ".key.pem";
constexpr std::string_view kPublicSuffix = ".pub.pem";
constexpr std::string_view kRootFile = "root.json";
// More root versions than a repository makes in centuries of yearly renewals.
constexpr uint64_t kMaxRootVersions = 1000;

// The roles init makes keys for, in the order it makes and reports them.
constexpr TufRole kRoles[] = {TufRole::kRoot, TufRole::kTimestamp, TufRole::kSnapshot,
                              TufRole::kTargets};

// For example, version 2 gives "2.root.json".
std::string rootFile(uint64_t version) {
  return std::to_string(version) + "." + std::string(kRootFile);
}

// This is the key object root publishes under its ID. keyIdOf builds the canonical form of this
// same object, so the IDs it computes match the entries rootPart writes.
JsonValue keyJson(const std::string& publicHex) {
  return jsonObject({{"keytype", jsonText("ed25519")},
                     {"keyval", jsonObject({{"public", jsonText(publicHex)}})},
                     {"scheme", jsonText("ed25519")}});
}

// The key ID the format gives the Ed25519 key whose raw public key is `publicHex`.
Result<std::string> keyIdOf(const std::string& publicHex) {
  // canonical is built from keyJson, the same object rootPart places under this ID in root's keys.
  TufKey key;
  key.keyType = key.scheme = "ed25519";
  key.publicKey = publicHex;
  key.canonical = canonicalJson(keyJson(publicHex));
  return tufKeyId(key);
}

Result<std::string> rawPublicHex(const Ed25519Key& key) {
  unsigned char raw[kEd25519PublicKeyBytes];
  size_t size = sizeof raw;
  // Fails unless OpenSSL writes exactly kEd25519PublicKeyBytes bytes. The OpenSSL error queue is
  // cleared so the failure is not reported later by an unrelated OpenSSL call.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1 || size != sizeof raw) {
    ERR_clear_error();
    return Error("OpenSSL could not give the raw public key");
  }
  return text::toHex(raw, size);
}

// Gives "<role name>-<first 16 characters of the ID>.key.pem". missingKeys uses the same name for
// keys the folder lacks.
std::string privateKeyName(TufRole role, const std::string& id) {
  return std::string(tufRoleName(role)) + "-" + id.substr(0, 16) + std::string(kPrivateSuffix);
}

// privateFile is the full path of the private PEM. The public path is derived from it by swapping
// suffixes.
struct NewKey {
  std::string id, publicHex, privateFile;
};

// Makes `count` keys for `role` in `dir`, each a private and a public file; on a failure
// the files made so far are taken back.
Result<std::vector<NewKey>> makeKeys(const std::string& dir, TufRole role, unsigned count) {
  std::vector<NewKey> made;
  // Lists only files whose write has succeeded, so fail() removes exactly those and leaves no
  // partial key set behind.
  std::vector<std::string> written;
  auto fail = [&](Error error) {
    for (const std::string& file : written) ::unlink(file.c_str());
    return error;
  };
  for (unsigned i = 0; i < count; ++i) {
    Ed25519Key key(newEd25519Key());
    if (!key.get()) {
      ERR_clear_error();
      return fail(Error("OpenSSL could not make an Ed25519 key"));
    }
    Result<std::string> publicHex = rawPublicHex(key);
    if (!publicHex.ok()) return fail(publicHex.error());
    Result<std::string> id = keyIdOf(*publicHex);
    if (!id.ok()) return fail(id.error());
    const std::string privatePath = joinPath({dir, privateKeyName(role, *id)});
    // Same path with the private suffix replaced, e.g. ".../x.key.pem" becomes ".../x.pub.pem".
    const std::string publicPath =
        privatePath.substr(0, privatePath.size() - kPrivateSuffix.size()) +
        std::string(kPublicSuffix);
    // Private keys get mode 0600, which loadPrivateKeys later requires (no group or other bits).
    // Public keys get 0644.
    if (Status s = writeFileAtomically(privatePath, privateKeyPem(key), false, 0600); !s.ok()) {
      return fail(s.error());
    }
    written.push_back(privatePath);
    if (Status s = writeFileAtomically(publicPath, publicKeyPem(key), false, 0644); !s.ok()) {
      return fail(s.error());
    }
    written.push_back(publicPath);
    made.push_back({*id, *publicHex, privatePath});
  }
  return made;
}

// The key IDs and threshold for one role in a root being built. ids keep their order in the role's
// keyids array.
struct RoleKeys {
  std::vector<std::string> ids;
  uint64_t threshold = 1;
};

// The signed part of a root version.
JsonValue rootPart(uint64_t version, const std::map<std::string, std::string>& publicHexById,
                   const std::map<TufRole, RoleKeys>& roles) {
  // Expiry is kTufRootLifetime seconds after the moment the part is built.
  JsonValue part = tufCommonPart(TufRole::kRoot, version, std::time(nullptr) + kTufRootLifetime);
  part.members.push_back({"consistent_snapshot", jsonBool(true)});
  std::vector<JsonMember> keys;
  keys.reserve(publicHexById.size());
  // publicHexById is a std::map, so the keys are added in ascending ID order.
  for (const auto& [id, hex] : publicHexById) keys.push_back({id, keyJson(hex)});
  part.members.push_back({"keys", jsonObject(std::move(keys))});
  std::vector<JsonMember> roleMembers;
  // roles is a std::map keyed by TufRole, so roles come out in enum order whatever order they were
  // added in.
  for (const auto& [role, keysOfRole] : roles) {
    JsonValue ids;
    ids.type = JsonType::kArray;
    for (const std::string& id : keysOfRole.ids) ids.items.push_back(jsonText(id));
    roleMembers.push_back(
        {std::string(tufRoleName(role)),
         jsonObject({{"keyids", std::move(ids)},
                     {"threshold", jsonInteger(static_cast<int64_t>(keysOfRole.threshold))}})});
  }
  part.members.push_back({"roles", jsonObject(std::move(roleMembers))});
  return part;
}

// The root that `part` describes, read back as launchers read it.
Result<TufRoot> rootOf(const JsonValue& part) {
  // Wraps the part with an empty signatures array so decodeTufRoot can parse it as a whole
  // document. A root that would not decode fails here, before any signing.
  JsonValue none;
  none.type = JsonType::kArray;
  JsonValue document = jsonObject({{"signatures", std::move(none)}, {"signed", part}});
  ASSIGN_OR_RETURN(TufMetadata<TufRoot> root, decodeTufRoot(canonicalJson(document)));
  return std::move(root.role);
}

// Writes root version `version` and makes it KEYDIR/root.json.
Status writeRoot(const std::string& dir, uint64_t version, const std::string& bytes) {
  // The numbered file is written first. If that write fails, neither file changes and the folder
  // still loads with its previous newest version.
  RETURN_IF_ERROR(writeFileAtomically(joinPath({dir, rootFile(version)}), bytes, false, 0644));
  return writeFileAtomically(joinPath({dir, kRootFile}), bytes, true, 0644);
}

bool endsWith(std::string_view text, std::string_view end) {
  // The name must be strictly longer than the suffix, so a file named only ".key.pem" does not
  // match. initTufKeys therefore also tests name == kRootFile on its own.
  return text.size() > end.size() && text.substr(text.size() - end.size()) == end;
}

// The names in `dir`, or why they cannot be listed.
Result<std::vector<std::string>> listFolder(const std::string& dir) {
  // closedir runs when stream leaves scope, on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return systemError("opendir", dir, errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Sorted so files are processed in a fixed order, whatever order readdir returns them in.
  std::sort(names.begin(), names.end());
  return names;
}

// Each *.key.pem is indexed by the ID derived from its own public key, not from its file name, so
// a renamed file still maps to the right ID.
Status loadPrivateKeys(TufKeyring& ring) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, listFolder(ring.dir));
  for (const std::string& name : names) {
    if (!endsWith(name, kPrivateSuffix)) continue;
    const std::string path = joinPath({ring.dir, name});
    struct stat st;
    // lstat, not stat, so a symbolic link is seen as a link and refused by the S_ISREG check.
    if (::lstat(path.c_str(), &st) != 0) return systemError("lstat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
    // Any group or other permission bit refuses the whole load. For example, 0640 fails, while
    // 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      // st_mode & 07777 has at most four octal digits, so "%04o" plus the terminator fits in 8
      // bytes. Mode 0644 prints "0644".
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Error(path + " can be read by others (mode " + mode +
                   "): a key others could read may be in their hands already; chmod 600 it, "
                   "or rotate it out if anyone else could have read it");
    }
    ASSIGN_OR_RETURN(Ed25519Key key, loadPrivateKey(path));
    ASSIGN_OR_RETURN(std::string publicHex, rawPublicHex(key));
    ASSIGN_OR_RETURN(std::string id, keyIdOf(publicHex));
    // If two files hold the same key, keyFiles keeps the later name in sorted order, while emplace
    // keeps the key loaded first; both are the same key.
    ring.keyFiles[id] = path;
    ring.privateKeys.emplace(id, std::move(key));
  }
  return OkStatus();
}

// Reads 1.root.json, 2.root.json and so on up to the first missing number. Versions must therefore
// run without gaps from 1, and files after a gap are never read.
Status loadRoots(TufKeyring& ring) {
  std::optional<TufMetadata<TufRoot>> previous;
  for (uint64_t version = 1; version <= kMaxRootVersions; ++version) {
    const std::string path = joinPath({ring.dir, rootFile(version)});
    Result<std::string> bytes = readSmallFile(path, kMaxRootBytes, path + " is too large");
    if (!bytes.ok()) {
      // Only a missing file ends the chain. Any other read error, including a file over
      // kMaxRootBytes, is returned.
      if (bytes.error().sysErrno() == ENOENT) break;
      return bytes.error();
    }
    ASSIGN_OR_RETURN(TufMetadata<TufRoot> root, decodeTufRoot(*bytes), path);
    // The number in the file name must equal the version inside the file. For example, 3.root.json
    // holding version 2 is refused.
    if (root.role.common.version != version) {
      return Error(path + " holds root version " + std::to_string(root.role.common.version));
    }
    // Every version after the first must meet the root threshold of the version before it as well
    // as its own. Version 1 is checked only by its own keys.
    if (previous) {
      RETURN_IF_ERROR(verifyTufThreshold(root, previous->role, TufRole::kRoot),
                      path + ", by the keys of root version " + std::to_string(version - 1));
    }
    RETURN_IF_ERROR(verifyTufThreshold(root, root.role, TufRole::kRoot),
                    path + ", by its own keys");
    // The raw bytes are kept so the check against root.json below compares byte for byte.
    ring.roots.push_back(std::move(*bytes));
    previous = std::move(root);
  }
  // previous is empty only when 1.root.json is missing.
  if (!previous) {
    return Error(ErrorKind::Disk, ring.dir + " holds no " + rootFile(1) +
                                      ": make the keys with 'tovin-manifest keys init " + ring.dir +
                                      "'");
  }
  const std::string newest = joinPath({ring.dir, kRootFile});
  Result<std::string> copy = readSmallFile(newest, kMaxRootBytes, newest + " is too large");
  // root.json must be byte-identical to the newest numbered version. A root.json that cannot be
  // read is reported the same way.
  if (!copy.ok() || *copy != ring.roots.back()) {
    return Error(newest + " is not " + rootFile(ring.roots.size()) +
                 ", the newest root version: copy it there");
  }
  // The newest version becomes the ring's current root, which rotateTufKeys signs from.
  ring.root = std::move(*previous);
  return OkStatus();
}

// Keeps the first occurrence of each ID in order, so a key listed twice in keyids is counted and
// used to sign only once.
std::vector<std::string> uniqueIds(const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  for (const std::string& id : ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  return unique;
}

// How many of the keys root lists for `role` the ring holds.
size_t heldKeys(const TufKeyring& ring, const TufRoot& root, TufRole role) {
  size_t held = 0;
  for (const std::string& id : uniqueIds(root.role(role).keyIds))
    held += ring.privateKeys.count(id);
  return held;
}

// Builds the error for a role whose held keys fall short of root's threshold. It names each listed
// key the ring lacks by the file name privateKeyName would give it.
Error missingKeys(const TufKeyring& ring, const TufRoot& root, TufRole role) {
  const TufRoleKeys& keys = root.role(role);
  std::string missing;
  for (const std::string& id : uniqueIds(keys.keyIds)) {
    if (ring.privateKeys.contains(id)) continue;
    missing += (missing.empty() ? "" : ", ") + privateKeyName(role, id);
  }
  return Error(ring.dir + " holds " + std::to_string(heldKeys(ring, root, role)) + " of the " +
               std::to_string(keys.threshold) + " " + std::string(tufRoleName(role)) +
               " keys that root version " + std::to_string(root.common.version) +
               " needs to sign (it lists " + missing + ")");
}

}  // namespace

// This and the next three builders each set type plus the one field that type uses.
JsonValue jsonText(std::string text) {
  JsonValue value;
  value.type = JsonType::kString;
  value.text = std::move(text);
  return value;
}

JsonValue jsonInteger(int64_t number) {
  JsonValue value;
  value.type = JsonType::kInteger;
  value.integer = number;
  return value;
}

JsonValue jsonBool(bool flag) {
  JsonValue value;
  value.type = JsonType::kBool;
  value.boolean = flag;
  return value;
}

JsonValue jsonObject(std::vector<JsonMember> members) {
  JsonValue value;
  value.type = JsonType::kObject;
  value.members = std::move(members);
  return value;
}

// Members are given in sorted key order: _type, expires, spec_version, version.
JsonValue tufCommonPart(TufRole role, uint64_t version, std::time_t expires) {
  return jsonObject({{"_type", jsonText(std::string(tufRoleName(role)))},
                     {"expires", jsonText(utcTimeText(expires))},
                     {"spec_version", jsonText(std::string(kTufSpecVersion))},
                     {"version", jsonInteger(static_cast<int64_t>(version))}});
}

// Whole days print as days, anything else as whole hours rounded down. For example, 86400 gives "1
// day", 172800 gives "2 days", 90000 gives "25 hours" and 5400 gives "1 hour".
std::string lifetimeText(long seconds) {
  if (seconds % 86400 == 0) {
    const long days = seconds / 86400;
    return std::to_string(days) + (days == 1 ? " day" : " days");
  }
  const long hours = seconds / 3600;
  return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

// Signs with the union of held keys listed for role across all given roots, so passing the old and
// new root yields signatures that satisfy both. Every root's threshold must be reachable before
// anything is signed.
Result<std::string> signTufDocument(const TufKeyring& ring,
                                    const std::vector<const TufRoot*>& roots, TufRole role,
                                    const JsonValue& signedPart) {
  std::vector<std::string> signers;
  for (const TufRoot* root : roots) {
    // Checked per root, so the error names the root version that falls short.
    if (heldKeys(ring, *root, role) < root->role(role).threshold) {
      return missingKeys(ring, *root, role);
    }
    // A key listed in several roots is added to signers only once.
    for (const std::string& id : uniqueIds(root->role(role).keyIds)) {
      if (ring.privateKeys.contains(id) &&
          std::find(signers.begin(), signers.end(), id) == signers.end()) {
        signers.push_back(id);
      }
    }
  }
  // The signatures cover these canonical bytes, and the same bytes are verified below. The output
  // embeds the same signedPart.
  const std::string signedBytes = canonicalJson(signedPart);
  JsonValue signatures;
  signatures.type = JsonType::kArray;
  std::vector<TufSignature> made;
  for (const std::string& id : signers) {
    // A signing failure carries the key's file path as context.
    ASSIGN_OR_RETURN(std::string sig, signWithKey(ring.privateKeys.at(id), signedBytes),
                     ring.keyFiles.at(id));
    signatures.items.push_back(jsonObject(
        {{"keyid", jsonText(id)},
         {"sig",
          jsonText(text::toHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()))}}));
    made.push_back({id, std::move(sig)});
  }
  // What launchers will check, checked before anything is written.
  for (const TufRoot* root : roots) {
    RETURN_IF_ERROR(verifyTufThreshold(signedBytes, made, *root, role));
  }
  return canonicalJson(
             jsonObject({{"signatures", std::move(signatures)}, {"signed", signedPart}})) +
         "\n";
}

// Roots load first, so a folder without a valid root chain fails before any private key is read.
// The keyring then holds every private key file in the folder, whether or not root lists it.
Result<TufKeyring> loadTufKeys(const std::string& dir) {
  TufKeyring ring;
  ring.dir = dir;
  RETURN_IF_ERROR(loadRoots(ring));
  RETURN_IF_ERROR(loadPrivateKeys(ring));
  return ring;
}

Status initTufKeys(const TufKeysInit& options, Reporter& reporter) {
  // For example, 3 root keys with threshold 2 pass, while threshold 0 or 4 fails. The key count is
  // also capped by kMaxTufRootKeys.
  if (options.rootKeys < 1 || options.rootKeys > kMaxTufRootKeys || options.rootThreshold < 1 ||
      options.rootThreshold > options.rootKeys) {
    return Error(ErrorKind::Usage, "the root threshold must be from 1 to the number of root keys");
  }
  // Created with mode 0700 if missing. An existing folder is accepted, and its mode is left
  // unchanged.
  if (::mkdir(options.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("mkdir", options.dir, errno);
  }
  ASSIGN_OR_RETURN(std::vector<std::string> names, listFolder(options.dir));
  // Refuses a folder holding any key or root file, so init never overwrites an existing key set.
  // Other files are allowed.
  for (const std::string& name : names) {
    if (endsWith(name, kPrivateSuffix) || endsWith(name, kPublicSuffix) ||
        endsWith(name, kRootFile) || name == kRootFile) {
      return Error(joinPath({options.dir, name}) +
                   " exists: keys init never replaces keys (to make new ones, use keys rotate)");
    }
  }
  TufKeyring ring;
  ring.dir = options.dir;
  std::map<std::string, std::string> publicHexById;
  std::map<TufRole, RoleKeys> roles;
  std::map<TufRole, std::vector<std::string>> files;
  std::vector<std::string> written;
  for (TufRole role : kRoles) {
    // Root gets options.rootKeys keys. Timestamp, snapshot and targets get one key each, with
    // threshold 1.
    const unsigned count = role == TufRole::kRoot ? options.rootKeys : 1;
    Result<std::vector<NewKey>> made = makeKeys(options.dir, role, count);
    if (!made.ok()) {
      // makeKeys has already removed its own partial files. This removes the complete sets made
      // for earlier roles.
      for (const std::string& file : written) ::unlink(file.c_str());
      return made.error();
    }
    RoleKeys& keys = roles[role];
    keys.threshold = role == TufRole::kRoot ? options.rootThreshold : 1;
    for (const NewKey& key : *made) {
      keys.ids.push_back(key.id);
      publicHexById[key.id] = key.publicHex;
      files[role].push_back(key.privateFile);
      written.push_back(key.privateFile);
      // The public file beside the private one, by the same suffix swap makeKeys used.
      written.push_back(key.privateFile.substr(0, key.privateFile.size() - kPrivateSuffix.size()) +
                        std::string(kPublicSuffix));
      // Each new key is read back from its PEM file, so the ring signs with exactly what is on
      // disk.
      ASSIGN_OR_RETURN(Ed25519Key loaded, loadPrivateKey(key.privateFile));
      ring.keyFiles[key.id] = key.privateFile;
      ring.privateKeys.emplace(key.id, std::move(loaded));
    }
  }
  const JsonValue part = rootPart(1, publicHexById, roles);
  // Decoded before signing, so the thresholds checked come from the root as decodeTufRoot parses
  // it.
  ASSIGN_OR_RETURN(TufRoot root, rootOf(part));
  // Version 1 has no predecessor, so only its own root keys sign it. All of them were just made
  // and loaded, so its threshold is met.
  ASSIGN_OR_RETURN(std::string bytes, signTufDocument(ring, {&root}, TufRole::kRoot, part));
  RETURN_IF_ERROR(writeRoot(options.dir, 1, bytes));

  for (TufRole role : kRoles) {
    std::string list;
    for (const std::string& file : files[role]) list += (list.empty() ? "" : ", ") + file;
    if (role == TufRole::kRoot) {
      reporter.result({"root keys: " + list + " (" + std::to_string(options.rootThreshold) +
                       " of " + std::to_string(options.rootKeys) +
                       " sign a new root; keep them offline, each on its own removable "
                       "medium, and out of " +
                       options.dir + " except to rotate)"});
    } else {
      reporter.result(
          {std::string(tufRoleName(role)) + " key: " + list + " (online: publish signs with it)"});
    }
  }
  const std::string rootPath = joinPath({options.dir, kRootFile});
  reporter.result({"root: " + rootPath + ", version 1, expires " +
                   utcTimeText(root.common.expires) +
                   " (build the launcher with -DUPDATE_TUF_ROOT=" + rootPath + ")"});
  return reporter.flush();
}

Status rotateTufKeys(const TufKeysRotate& options, Reporter& reporter) {
  ASSIGN_OR_RETURN(TufKeyring ring, loadTufKeys(options.dir));
  const TufRoot& old = ring.root.role;
  // The old root's threshold signs the new one: without it nothing may be made.
  if (heldKeys(ring, old, TufRole::kRoot) < old.role(TufRole::kRoot).threshold) {
    return wrapError("rotating needs the root keys: copy them into " + options.dir + " first",
                     missingKeys(ring, old, TufRole::kRoot));
  }
  const std::vector<std::string> oldIds = uniqueIds(old.role(options.role).keyIds);
  // keys 0 keeps the old number of keys. The threshold defaults to the old one, capped at the new
  // count: for example, a role with 3 keys and threshold 2 rotated to 1 key gets threshold 1.
  const unsigned count = options.keys != 0 ? options.keys : static_cast<unsigned>(oldIds.size());
  const uint64_t threshold =
      options.threshold.value_or(std::min<uint64_t>(old.role(options.role).threshold, count));
  // The kMaxTufRootKeys cap applies here to whichever role is rotated.
  if (count < 1 || count > kMaxTufRootKeys || threshold < 1 || threshold > count) {
    return Error(ErrorKind::Usage, "the threshold must be from 1 to the number of keys (" +
                                       std::to_string(count) + ")");
  }
  ASSIGN_OR_RETURN(std::vector<NewKey> made, makeKeys(options.dir, options.role, count));
  // Unlinks the new private and public files whenever a step after makeKeys fails.
  auto takeBack = [&](Error error) {
    for (const NewKey& key : made) {
      ::unlink(key.privateFile.c_str());
      const std::string pub =
          key.privateFile.substr(0, key.privateFile.size() - kPrivateSuffix.size()) +
          std::string(kPublicSuffix);
      ::unlink(pub.c_str());
    }
    return error;
  };
  std::map<TufRole, RoleKeys> roles;
  for (TufRole role : kRoles) {
    // Every role keeps its old IDs and threshold. Only options.role is then replaced, so its old
    // keys leave the new root.
    roles[role] = {uniqueIds(old.role(role).keyIds), old.role(role).threshold};
  }
  roles[options.role] = {{}, threshold};
  for (const NewKey& key : made) {
    roles[options.role].ids.push_back(key.id);
    Result<Ed25519Key> loaded = loadPrivateKey(key.privateFile);
    if (!loaded.ok()) return takeBack(loaded.error());
    ring.keyFiles[key.id] = key.privateFile;
    ring.privateKeys.emplace(key.id, std::move(*loaded));
  }
  std::map<std::string, std::string> publicHexById;
  // Public keys of kept IDs are copied from the old root's key list. Retired IDs belong to no role
  // any more, so they are dropped from keys.
  for (const auto& [role, keys] : roles) {
    for (const std::string& id : keys.ids) {
      const auto listed = old.keys.find(id);
      if (listed != old.keys.end()) publicHexById[id] = listed->second.publicKey;
    }
  }
  for (const NewKey& key : made) publicHexById[key.id] = key.publicHex;
  // Exactly one more than the old version, as loadRoots requires of consecutive numbered files.
  const uint64_t version = old.common.version + 1;
  const JsonValue part = rootPart(version, publicHexById, roles);
  Result<TufRoot> fresh = rootOf(part);
  if (!fresh.ok()) return takeBack(fresh.error());
  // The old root's threshold links the new version to the chain, and loadRoots also requires the
  // new root's own threshold. The ring holds both the old keys and the new ones just loaded.
  Result<std::string> bytes = signTufDocument(ring, {&old, &*fresh}, TufRole::kRoot, part);
  if (!bytes.ok()) return takeBack(bytes.error());
  if (Status written = writeRoot(options.dir, version, *bytes); !written.ok()) {
    return takeBack(written.error());
  }
  std::string list;
  for (const NewKey& key : made) list += (list.empty() ? "" : ", ") + key.privateFile;
  const std::string roleName(tufRoleName(options.role));
  reporter.result({"new " + roleName + (made.size() == 1 ? " key: " : " keys: ") + list});
  std::string retired;
  // A retired key is named by its loaded file where the ring has one, otherwise by the name
  // privateKeyName would give it.
  for (const std::string& id : oldIds) {
    const auto file = ring.keyFiles.find(id);
    retired += (retired.empty() ? "" : ", ") +
               (file != ring.keyFiles.end() ? file->second : privateKeyName(options.role, id));
  }
  reporter.result({"root: " + joinPath({options.dir, rootFile(version)}) + " (and " +
                   joinPath({options.dir, kRootFile}) + "), version " + std::to_string(version) +
                   ", expires " + utcTimeText(fresh->common.expires) + "; " + retired +
                   " no longer signs once it is live"});
  // Tells the user the new root is only on disk until a later publish or timestamp command puts it
  // on the site.
  reporter.result({"the next 'tovin-manifest publish --keys " + options.dir +
                   "' (or 'timestamp', for a timestamp or root rotation) puts it on the site; "
                   "launchers follow at their next start"});
  return reporter.flush();
}

}  // namespace tovin::tools
