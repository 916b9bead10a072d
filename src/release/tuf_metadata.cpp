/*
 * Decodes the bytes of each of the four TUF role documents into typed structs, checking shape and
 * bounds but no signature, version or expiry. decodeDocument caps the size, parses the JSON and
 * reads the "signatures" array. It then runs readCommon and the role's own reader over "signed"
 * and keeps the canonical JSON of "signed" as the bytes the signatures cover. The small helpers
 * (required, optional, atLeast, expectType) report every refusal as an error of kind Signature
 * whose path names the member, such as "signed.meta.snapshot.json.version: is below 1".
 */
#include "release/tuf_metadata.h"

#include <charconv>
#include <utility>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "release/signature.h"
#include "release/tuf_json.h"

namespace tovin {
namespace {

constexpr std::string_view kRoleNames[] = {"root", "timestamp", "snapshot", "targets"};

// An empty path yields the bare name, so top-level members read "signed" rather than ".signed";
// ("signed", "keys") gives "signed.keys".
std::string memberPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

Error bad(const std::string& path, std::string_view what) {
  return Error(ErrorKind::Signature, path + ": " + std::string(what));
}

// Gives the words for messages such as "is a string, not an integer"; the trailing return covers a
// value outside the enum's listed cases.
const char* typeName(JsonType type) {
  switch (type) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "a boolean";
    case JsonType::kInteger:
      return "an integer";
    case JsonType::kString:
      return "a string";
    case JsonType::kArray:
      return "an array";
    case JsonType::kObject:
      return "an object";
  }
  return "a value";
}

Status expectType(const JsonValue& value, JsonType type, const std::string& path) {
  if (value.type == type) return OkStatus();
  return bad(path, std::string("is ") + typeName(value.type) + ", not " + typeName(type));
}

// The member `name` of `object`, which must be there and be of `type`.
Result<const JsonValue*> required(const JsonValue& object, std::string_view name, JsonType type,
                                  const std::string& path) {
  const JsonValue* value = object.find(name);
  const std::string at = memberPath(path, name);
  if (!value) return bad(at, "is missing");
  if (Status s = expectType(*value, type, at); !s.ok()) return s.error();
  return value;
}

// The member `name` of `object` if it is there, which must then be of `type`.
Result<const JsonValue*> optional(const JsonValue& object, std::string_view name, JsonType type,
                                  const std::string& path) {
  const JsonValue* value = object.find(name);
  if (!value) return static_cast<const JsonValue*>(nullptr);
  if (Status s = expectType(*value, type, memberPath(path, name)); !s.ok()) {
    return s.error();
  }
  return value;
}

// The type and lower bound are checked before the cast, so a negative value is refused rather than
// wrapped: -1 with least 0 gives "is below 0".
Result<uint64_t> atLeast(const JsonValue& value, int64_t least, const std::string& path) {
  if (Status s = expectType(value, JsonType::kInteger, path); !s.ok()) return s.error();
  if (value.integer < least) return bad(path, "is below " + std::to_string(least));
  return static_cast<uint64_t>(value.integer);
}

Result<std::string> requiredText(const JsonValue& object, std::string_view name,
                                 const std::string& path) {
  Result<const JsonValue*> value = required(object, name, JsonType::kString, path);
  if (!value.ok()) return value.error();
  return (*value)->text;
}

// Splits on dots and requires non-empty all-digit parts with "1" first. "1.0.31" has three parts
// and passes; "1" (one part), "1." (empty part), "1.x" (non-digit) and "2.0" (major not 1) all
// fail.
bool isSpecVersion(std::string_view text) {
  // "1.x" or "1.x.y": the major version this reader knows, then numbers.
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (parts == 0 && part != "1") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 2 || parts == 3;
}

// "_type" is checked first, so a document of another role is refused by its type before any other
// member is judged.
Result<TufCommon> readCommon(const JsonValue& signedPart, TufRole role) {
  const std::string path = "signed";
  TufCommon common;
  Result<std::string> type = requiredText(signedPart, "_type", path);
  if (!type.ok()) return type.error();
  if (*type != tufRoleName(role)) {
    return bad(path + "._type", "is \"" + text::cutMiddle(*type, 20) + "\", not \"" +
                                    std::string(tufRoleName(role)) + "\"");
  }
  Result<std::string> formatVersion = requiredText(signedPart, "spec_version", path);
  if (!formatVersion.ok()) return formatVersion.error();
  if (!isSpecVersion(*formatVersion)) {
    return bad(path + ".spec_version", "\"" + text::cutMiddle(*formatVersion, 20) +
                                           "\" is not a version 1 this launcher reads");
  }
  common.specVersion = std::move(*formatVersion);
  Result<const JsonValue*> version = required(signedPart, "version", JsonType::kInteger, path);
  if (!version.ok()) return version.error();
  Result<uint64_t> number = atLeast(**version, 1, path + ".version");
  if (!number.ok()) return number.error();
  common.version = *number;
  Result<std::string> expires = requiredText(signedPart, "expires", path);
  if (!expires.ok()) return expires.error();
  // Text that parseUtcTime does not accept as a UTC time yields nullopt and is refused here.
  const std::optional<std::time_t> time = parseUtcTime(*expires);
  if (!time) {
    return bad(path + ".expires",
               "\"" + text::cutMiddle(*expires, 20) + "\" is not a time as YYYY-MM-DDTHH:MM:SSZ");
  }
  common.expires = *time;
  return common;
}

// The entries are kept in the members' order, and an empty object is refused. Only the values'
// type is checked here, not whether they are hexadecimal.
Result<std::vector<std::pair<std::string, std::string>>> readHashes(const JsonValue& hashes,
                                                                    const std::string& path) {
  if (hashes.members.empty()) return bad(path, "names no hash");
  std::vector<std::pair<std::string, std::string>> out;
  for (const JsonMember& m : hashes.members) {
    const std::string at = path + "." + text::cutMiddle(m.name, 20);
    if (Status s = expectType(m.value, JsonType::kString, at); !s.ok()) return s.error();
    out.emplace_back(m.name, m.value.text);
  }
  return out;
}

// Unlike a target file, both "length" and "hashes" may be absent; a "length" that is present must
// be at least 1, and "version" must always be at least 1.
Result<TufMetaFile> readMetaFile(const JsonValue& value, const std::string& path) {
  if (Status s = expectType(value, JsonType::kObject, path); !s.ok()) return s.error();
  TufMetaFile file;
  Result<const JsonValue*> version = required(value, "version", JsonType::kInteger, path);
  if (!version.ok()) return version.error();
  Result<uint64_t> number = atLeast(**version, 1, path + ".version");
  if (!number.ok()) return number.error();
  file.version = *number;
  Result<const JsonValue*> length = optional(value, "length", JsonType::kInteger, path);
  if (!length.ok()) return length.error();
  if (*length) {
    Result<uint64_t> bytes = atLeast(**length, 1, path + ".length");
    if (!bytes.ok()) return bytes.error();
    file.length = *bytes;
  }
  Result<const JsonValue*> hashes = optional(value, "hashes", JsonType::kObject, path);
  if (!hashes.ok()) return hashes.error();
  if (*hashes) {
    auto read = readHashes(**hashes, path + ".hashes");
    if (!read.ok()) return read.error();
    file.hashes = std::move(*read);
  }
  return file;
}

// Any keytype and scheme are accepted here, so a root listing other kinds of key still decodes.
Result<TufKey> readKey(const JsonValue& value, const std::string& path) {
  if (Status s = expectType(value, JsonType::kObject, path); !s.ok()) return s.error();
  TufKey key;
  Result<std::string> type = requiredText(value, "keytype", path);
  if (!type.ok()) return type.error();
  Result<std::string> scheme = requiredText(value, "scheme", path);
  if (!scheme.ok()) return scheme.error();
  Result<const JsonValue*> keyval = required(value, "keyval", JsonType::kObject, path);
  if (!keyval.ok()) return keyval.error();
  Result<std::string> pub = requiredText(**keyval, "public", path + ".keyval");
  if (!pub.ok()) return pub.error();
  key.keyType = std::move(*type);
  key.scheme = std::move(*scheme);
  key.publicKey = std::move(*pub);
  // The whole key object is kept in canonical form so that tufKeyId can digest exactly what the
  // format defines a key ID over.
  key.canonical = canonicalJson(value);
  return key;
}

Result<TufRoleKeys> readRoleKeys(const JsonValue& value, const std::string& path) {
  if (Status s = expectType(value, JsonType::kObject, path); !s.ok()) return s.error();
  TufRoleKeys role;
  Result<const JsonValue*> ids = required(value, "keyids", JsonType::kArray, path);
  if (!ids.ok()) return ids.error();
  // The count is capped before the loop, so a huge array costs no per-item work.
  if ((*ids)->items.size() > kMaxTufKeys) {
    return bad(path + ".keyids", "lists more than " + std::to_string(kMaxTufKeys) + " keys");
  }
  for (size_t i = 0; i < (*ids)->items.size(); ++i) {
    const JsonValue& id = (*ids)->items[i];
    const std::string at = path + ".keyids[" + std::to_string(i) + "]";
    if (Status s = expectType(id, JsonType::kString, at); !s.ok()) return s.error();
    role.keyIds.push_back(id.text);
  }
  Result<const JsonValue*> threshold = required(value, "threshold", JsonType::kInteger, path);
  if (!threshold.ok()) return threshold.error();
  // A threshold of 0 is refused, so no role can be satisfied by zero signatures; duplicate key IDs
  // are kept here and counted once by verifyTufThreshold.
  Result<uint64_t> least = atLeast(**threshold, 1, path + ".threshold");
  if (!least.ok()) return least.error();
  role.threshold = *least;
  return role;
}

Result<TufRoot> readRoot(const JsonValue& part) {
  TufRoot root;
  Result<const JsonValue*> consistent =
      optional(part, "consistent_snapshot", JsonType::kBool, "signed");
  if (!consistent.ok()) return consistent.error();
  // The short-circuit makes an absent member read as false.
  root.consistentSnapshot = *consistent && (*consistent)->boolean;
  Result<const JsonValue*> keys = required(part, "keys", JsonType::kObject, "signed");
  if (!keys.ok()) return keys.error();
  // The number of keys is capped before any key is decoded.
  if ((*keys)->members.size() > kMaxTufKeys) {
    return bad("signed.keys", "lists more than " + std::to_string(kMaxTufKeys) + " keys");
  }
  for (const JsonMember& m : (*keys)->members) {
    Result<TufKey> key = readKey(m.value, "signed.keys." + text::cutMiddle(m.name, 20));
    if (!key.ok()) return key.error();
    // map::emplace does not overwrite, so if one name came twice the first key would stay.
    root.keys.emplace(m.name, std::move(*key));
  }
  Result<const JsonValue*> roles = required(part, "roles", JsonType::kObject, "signed");
  if (!roles.ok()) return roles.error();
  for (const JsonMember& m : (*roles)->members) {
    const std::string at = "signed.roles." + text::cutMiddle(m.name, 20);
    bool known = false;
    // Only the four top-level role names are accepted; any other name in "roles" refuses the whole
    // root.
    for (std::string_view name : kRoleNames) known = known || m.name == name;
    if (!known) return bad(at, "is not a top-level role");
    Result<TufRoleKeys> role = readRoleKeys(m.value, at);
    if (!role.ok()) return role.error();
    root.roles.emplace(m.name, std::move(*role));
  }
  // All four roles must be present, which TufRoot::role relies on when it dereferences its lookup.
  for (std::string_view name : kRoleNames) {
    if (!root.roles.contains(name)) return bad("signed.roles." + std::string(name), "is missing");
  }
  return root;
}

Result<TufTimestamp> readTimestamp(const JsonValue& part) {
  TufTimestamp timestamp;
  Result<const JsonValue*> meta = required(part, "meta", JsonType::kObject, "signed");
  if (!meta.ok()) return meta.error();
  // Only "snapshot.json" is read from "meta"; any other member is carried in the signed bytes but
  // ignored.
  const JsonValue* snapshot = (*meta)->find("snapshot.json");
  if (!snapshot) return bad("signed.meta.snapshot.json", "is missing");
  Result<TufMetaFile> file = readMetaFile(*snapshot, "signed.meta.snapshot.json");
  if (!file.ok()) return file.error();
  timestamp.snapshot = std::move(*file);
  return timestamp;
}

Result<TufSnapshot> readSnapshot(const JsonValue& part) {
  TufSnapshot snapshot;
  Result<const JsonValue*> meta = required(part, "meta", JsonType::kObject, "signed");
  if (!meta.ok()) return meta.error();
  for (const JsonMember& m : (*meta)->members) {
    // Every member of "meta" must be a well-formed meta file, not only "targets.json".
    Result<TufMetaFile> file = readMetaFile(m.value, "signed.meta." + text::cutMiddle(m.name, 20));
    if (!file.ok()) return file.error();
    snapshot.meta.emplace(m.name, std::move(*file));
  }
  if (!snapshot.meta.contains("targets.json")) {
    return bad("signed.meta.targets.json", "is missing");
  }
  return snapshot;
}

Result<TufTargetFile> readTargetFile(const JsonValue& value, const std::string& path) {
  if (Status s = expectType(value, JsonType::kObject, path); !s.ok()) return s.error();
  TufTargetFile file;
  Result<const JsonValue*> length = required(value, "length", JsonType::kInteger, path);
  if (!length.ok()) return length.error();
  // The least length is 0, so an empty target file is allowed, while "hashes" is required and must
  // name at least one hash.
  Result<uint64_t> bytes = atLeast(**length, 0, path + ".length");
  if (!bytes.ok()) return bytes.error();
  file.length = *bytes;
  Result<const JsonValue*> hashes = required(value, "hashes", JsonType::kObject, path);
  if (!hashes.ok()) return hashes.error();
  auto read = readHashes(**hashes, path + ".hashes");
  if (!read.ok()) return read.error();
  file.hashes = std::move(*read);
  Result<const JsonValue*> custom = optional(value, "custom", JsonType::kObject, path);
  if (!custom.ok()) return custom.error();
  // Members of "custom" other than the product field are ignored; an absent product leaves the
  // field empty.
  if (*custom) {
    Result<const JsonValue*> product =
        optional(**custom, kTufProductField, JsonType::kString, path + ".custom");
    if (!product.ok()) return product.error();
    if (*product) file.product = (*product)->text;
  }
  return file;
}

Result<TufTargets> readTargets(const JsonValue& part) {
  TufTargets targets;
  Result<const JsonValue*> list = required(part, "targets", JsonType::kObject, "signed");
  if (!list.ok()) return list.error();
  for (const JsonMember& m : (*list)->members) {
    Result<TufTargetFile> file =
        readTargetFile(m.value, "signed.targets." + text::cutMiddle(m.name, 40));
    if (!file.ok()) return file.error();
    targets.targets.emplace(m.name, std::move(*file));
  }
  return targets;
}

template <class Role, class Read>
Result<TufMetadata<Role>> decodeDocument(std::string_view bytes, TufRole which, Read read) {
  const std::string name(tufRoleName(which));
  const size_t cap = tufMaxBytes(which);
  // The cap is checked before parsing, so an oversized file never reaches the JSON parser.
  if (bytes.size() > cap) {
    return Error(ErrorKind::Signature, name + " metadata of " + std::to_string(bytes.size()) +
                                           " bytes, more than the " + std::to_string(cap) +
                                           " it may have");
  }
  // Every later failure is wrapped as "malformed ROLE metadata" around the member-level error.
  auto fail = [&](const Error& error) {
    return wrapError(ErrorKind::Signature, "malformed " + name + " metadata", error);
  };
  Result<JsonValue> document = parseJson(bytes);
  if (!document.ok()) return fail(document.error());
  if (Status s = expectType(*document, JsonType::kObject, "the document"); !s.ok()) {
    return fail(s.error());
  }
  Result<const JsonValue*> part = required(*document, "signed", JsonType::kObject, "");
  if (!part.ok()) return fail(part.error());
  Result<const JsonValue*> signatures = required(*document, "signatures", JsonType::kArray, "");
  if (!signatures.ok()) return fail(signatures.error());
  TufMetadata<Role> metadata;
  // The signature count is capped before the loop, for the same reason as the key counts.
  if ((*signatures)->items.size() > kMaxTufKeys) {
    return fail(bad("signatures", "holds more than " + std::to_string(kMaxTufKeys)));
  }
  for (size_t i = 0; i < (*signatures)->items.size(); ++i) {
    const JsonValue& entry = (*signatures)->items[i];
    const std::string at = "signatures[" + std::to_string(i) + "]";
    if (Status s = expectType(entry, JsonType::kObject, at); !s.ok()) return fail(s.error());
    Result<std::string> keyId = requiredText(entry, "keyid", at);
    if (!keyId.ok()) return fail(keyId.error());
    Result<std::string> sig = requiredText(entry, "sig", at);
    if (!sig.ok()) return fail(sig.error());
    // A signature that is not hexadecimal verifies nothing, but does not make the others
    // unreadable: a threshold may be met without it.
    metadata.signatures.push_back({std::move(*keyId), text::fromHex(*sig).value_or("")});
  }
  // readCommon runs after the signatures are read, so a malformed signature entry is reported
  // before a wrong "_type".
  Result<TufCommon> common = readCommon(**part, which);
  if (!common.ok()) return fail(common.error());
  Result<Role> role = read(**part);
  if (!role.ok()) return fail(role.error());
  metadata.role = std::move(*role);
  // The role readers leave common unset, so readCommon's result is assigned after the role is
  // moved in.
  metadata.role.common = std::move(*common);
  // The signed bytes are the canonical form of "signed", not a slice of the input, so spacing and
  // member order in the file do not affect verification.
  metadata.signedBytes = canonicalJson(**part);
  return metadata;
}

}  // namespace

// This indexes kRoleNames by the enum's value, so that array's order must match TufRole: kRoot 0,
// kTimestamp 1, kSnapshot 2, kTargets 3.
std::string_view tufRoleName(TufRole role) {
  return kRoleNames[static_cast<size_t>(role)];
}

size_t tufMaxBytes(TufRole role) {
  switch (role) {
    case TufRole::kRoot:
      return kMaxRootBytes;
    case TufRole::kTimestamp:
      return kMaxTimestampBytes;
    case TufRole::kSnapshot:
      return kMaxSnapshotBytes;
    case TufRole::kTargets:
      return kMaxTargetsBytes;
  }
  // This is reached only for a value outside the four enumerators.
  return 0;
}

bool TufKey::isEd25519() const {
  return keyType == "ed25519" && scheme == "ed25519";
}

// This is the hexadecimal SHA-256 of the key's canonical JSON; a hashing error is passed on.
Result<std::string> tufKeyId(const TufKey& key) {
  Result<Digest> digest = sha256Of(key.canonical);
  if (!digest.ok()) return digest.error();
  return digest->hex();
}

// The lookup is dereferenced without a check because readRoot refuses any root missing one of the
// four roles.
const TufRoleKeys& TufRoot::role(TufRole which) const {
  return roles.find(tufRoleName(which))->second;
}

Result<TufMetadata<TufRoot>> decodeTufRoot(std::string_view bytes) {
  return decodeDocument<TufRoot>(bytes, TufRole::kRoot, readRoot);
}
Result<TufMetadata<TufTimestamp>> decodeTufTimestamp(std::string_view bytes) {
  return decodeDocument<TufTimestamp>(bytes, TufRole::kTimestamp, readTimestamp);
}
Result<TufMetadata<TufSnapshot>> decodeTufSnapshot(std::string_view bytes) {
  return decodeDocument<TufSnapshot>(bytes, TufRole::kSnapshot, readSnapshot);
}
Result<TufMetadata<TufTargets>> decodeTufTargets(std::string_view bytes) {
  return decodeDocument<TufTargets>(bytes, TufRole::kTargets, readTargets);
}

}  // namespace tovin
