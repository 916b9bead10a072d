/*
 * Refreshes release metadata as a client of The Update Framework, then answers questions about
 * targets. `refresh` runs loadRoot, updateRoot, updateTimestamp, updateSnapshot and updateTargets
 * in that order, stopping at the first failure. Each step reads the members filled by the step
 * before it. Each role is checked against the current root's keys, against the copy kept in the
 * TufStore (so an older version is refused), and for expiry, and is written back to the store when
 * accepted. `target` only works after a refresh has succeeded, and `checkTufTarget` compares
 * downloaded bytes with a target's listed length and hashes.
 */
#include "release/tuf_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/hex.h"
#include "base/sha256.h"
#include "release/signature.h"
#include "release/tuf_verify.h"

namespace tovin {
namespace {

// Every refusal from metadata checks carries ErrorKind::Signature, so callers can tell refused
// metadata from other failures.
Error refused(std::string message) {
  return Error(ErrorKind::Signature, std::move(message));
}

std::string roleText(TufRole role) {
  return std::string(tufRoleName(role)) + " metadata";
}

// The digest of `bytes` by a hash algorithm the metadata names, in lowercase hex.
Result<std::string> digestHex(std::string_view algorithm, std::string_view bytes) {
  // Only "sha256" and "sha512" are known. Any other name refuses the whole file rather than
  // skipping that hash.
  if (algorithm == "sha256") {
    Result<Digest> digest = sha256Of(bytes);
    if (!digest.ok()) return digest.error();
    return digest->hex();
  }
  if (algorithm == "sha512") {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha512(), nullptr) != 1) {
      return Error("SHA-512 is not available");
    }
    return text::toHex(out.data(), size);
  }
  return refused("the hash algorithm \"" + std::string(algorithm) +
                 "\" is not one this launcher knows");
}

// `bytes` against the length and hashes that the role above gives for them.
Status checkLengthAndHashes(std::string_view what, std::string_view bytes,
                            std::optional<uint64_t> length,
                            const std::vector<std::pair<std::string, std::string>>& hashes) {
  // A missing length skips this check, and the hashes are still compared.
  if (length && bytes.size() != *length) {
    return refused(std::string(what) + " has " + std::to_string(bytes.size()) + " bytes, not the " +
                   std::to_string(*length) + " it is listed with");
  }
  for (const auto& [algorithm, expected] : hashes) {
    Result<std::string> digest = digestHex(algorithm, bytes);
    if (!digest.ok()) return wrapError(std::string(what), digest.error());
    // Only 'A'–'F' are lowered, so metadata written in uppercase hex still matches. Any non-hex
    // character stays as it is and simply fails to match.
    std::string lower = expected;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (*digest != lower) {
      return refused(std::string(what) + " does not match its " + algorithm + " hash");
    }
  }
  return OkStatus();
}

Status notExpired(TufRole role, const TufCommon& common, std::time_t now) {
  // Expiry is strict: a role whose expiry equals `now` is already expired.
  if (common.expires > now) return OkStatus();
  return refused(roleText(role) + " version " + std::to_string(common.version) + " expired on " +
                 utcTimeText(common.expires));
}

// Compares the threshold and the set of key ids, ignoring their order, plus each key's canonical
// form. Example: ids {b, a} with threshold 1 match ids {a, b} with threshold 1.
bool sameKeys(const TufRoot& a, const TufRoot& b, TufRole role) {
  const TufRoleKeys& x = a.role(role);
  const TufRoleKeys& y = b.role(role);
  if (x.threshold != y.threshold) return false;
  // The ids are copied before sorting so the roots themselves keep their listed order.
  std::vector<std::string> xs = x.keyIds, ys = y.keyIds;
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  if (xs != ys) return false;
  for (const std::string& id : xs) {
    const auto ka = a.keys.find(id);
    const auto kb = b.keys.find(id);
    // An id present in one root's key table but not the other's counts as a difference. When both
    // lack it, there is nothing to compare.
    if ((ka == a.keys.end()) != (kb == b.keys.end())) return false;
    if (ka != a.keys.end() && ka->second.canonical != kb->second.canonical) return false;
  }
  return true;
}

template <class Role, class Decode>
std::optional<TufMetadata<Role>> loadKept(const TufStore& store, TufRole which, Decode decode,
                                          const TufRoot& root) {
  // A kept file that no longer reads or verifies (its keys were rotated, the disk broke
  // it) is as good as none: the server's copy takes its place.
  Result<std::optional<std::string>> bytes = store.read(which);
  if (!bytes.ok() || !*bytes) return std::nullopt;
  auto metadata = decode(**bytes);
  // A kept copy counts only if it decodes and meets the threshold of the root in hand, which may
  // be newer than the root it was kept under.
  if (!metadata.ok() || !verifyTufThreshold(*metadata, root, which).ok()) return std::nullopt;
  return std::move(*metadata);
}

}  // namespace

TufClient::TufClient(std::string initialRoot, TufStore store, TufFetch fetch,
                     TufClientOptions options)
    : initialRoot_(std::move(initialRoot)),
      store_(std::move(store)),
      fetch_(std::move(fetch)),
      options_(std::move(options)) {}

Status TufClient::refresh() {
  // Clearing the flag and every role first means a refresh that fails partway leaves `target`
  // refusing. No metadata from an earlier refresh survives the failure.
  refreshed_ = false;
  root_.reset();
  timestamp_.reset();
  snapshot_.reset();
  targets_.reset();
  for (Status (TufClient::*step)() :
       {&TufClient::loadRoot, &TufClient::updateRoot, &TufClient::updateTimestamp,
        &TufClient::updateSnapshot, &TufClient::updateTargets}) {
    if (Status s = (this->*step)(); !s.ok()) return s;
  }
  refreshed_ = true;
  return OkStatus();
}

Status TufClient::loadRoot() {
  Result<TufMetadata<TufRoot>> initial = decodeTufRoot(initialRoot_);
  if (!initial.ok()) return wrapError("the built-in root", initial.error());
  if (Status s = verifyTufThreshold(*initial, initial->role, TufRole::kRoot); !s.ok()) {
    return wrapError("the built-in root", s.error());
  }
  root_ = std::move(*initial);
  // The kept root was verified when it was kept; a launcher built with a newer root than
  // the kept one starts from its own.
  Result<std::optional<std::string>> kept = store_.read(TufRole::kRoot);
  if (kept.ok() && *kept) {
    Result<TufMetadata<TufRoot>> root = decodeTufRoot(**kept);
    // The kept root replaces the built-in one only if it is at least as new and meets its own
    // threshold. Otherwise the built-in root is written over it.
    if (root.ok() && root->role.common.version >= root_->role.common.version &&
        verifyTufThreshold(*root, root->role, TufRole::kRoot).ok()) {
      root_ = std::move(*root);
      return OkStatus();
    }
  }
  // Kept from the first start on, so that the folder always says which root is trusted.
  return store_.write(TufRole::kRoot, initialRoot_);
}

Status TufClient::updateRoot() {
  for (size_t step = 0; step < kMaxTufRootSteps; ++step) {
    // Roots are fetched strictly one version at a time, as "<version+1>.root.json", at most
    // kMaxTufRootSteps times.
    const uint64_t next = root_->role.common.version + 1;
    const std::string name = std::to_string(next) + ".root.json";
    Result<std::string> bytes = fetch_(name, kMaxRootBytes);
    if (!bytes.ok()) {
      // A server status error ends the walk: the root in hand is taken as the newest. Any other
      // fetch failure stops the refresh.
      if (bytes.error().kind() == ErrorKind::ServerStatus) break;
      return wrapError(name, bytes.error());
    }
    // The size is checked here as well as passed to `fetch_`, so an oversized answer is refused
    // whatever the fetch does with the cap.
    if (bytes->size() > kMaxRootBytes) return refused(name + ": more than the root's cap");
    Result<TufMetadata<TufRoot>> root = decodeTufRoot(*bytes);
    if (!root.ok()) return wrapError(name, root.error());
    // The new root must meet the threshold of the trusted root's keys and, below, of its own keys.
    // Both the old and the new signers must therefore agree to it.
    if (Status s = verifyTufThreshold(*root, root_->role, TufRole::kRoot); !s.ok()) {
      return wrapError(
          name + ", by the keys of root version " + std::to_string(root_->role.common.version),
          s.error());
    }
    // The version inside must be exactly the one asked for, so a server cannot skip or repeat a
    // root.
    if (root->role.common.version != next) {
      return refused(name + " holds root version " + std::to_string(root->role.common.version));
    }
    if (Status s = verifyTufThreshold(*root, root->role, TufRole::kRoot); !s.ok()) {
      return wrapError(name + ", by its own keys", s.error());
    }
    // Rotation is judged only on the timestamp and snapshot roles. When either changes, their kept
    // copies are removed so later steps neither load nor compare against files from the old keys.
    const bool rotated = !sameKeys(root_->role, root->role, TufRole::kTimestamp) ||
                         !sameKeys(root_->role, root->role, TufRole::kSnapshot);
    // Each accepted root is stored before the next is fetched, so a failure later in the walk
    // keeps the progress made so far.
    if (Status s = store_.write(TufRole::kRoot, *bytes); !s.ok()) return s;
    root_ = std::move(*root);
    if (rotated) {
      for (TufRole role : {TufRole::kTimestamp, TufRole::kSnapshot}) {
        if (Status s = store_.remove(role); !s.ok()) return s;
      }
    }
  }
  // Only the final root must be unexpired; expired roots along the walk are still followed.
  return notExpired(TufRole::kRoot, root_->role.common, options_.now);
}

Status TufClient::updateTimestamp() {
  // Kept copies are verified against the root just updated.
  timestamp_ = loadKept<TufTimestamp>(store_, TufRole::kTimestamp, decodeTufTimestamp, root_->role);
  Result<std::string> bytes = fetch_("timestamp.json", kMaxTimestampBytes);
  if (!bytes.ok()) return wrapError("timestamp.json", bytes.error());
  Result<TufMetadata<TufTimestamp>> fresh = decodeTufTimestamp(*bytes);
  if (!fresh.ok()) return fresh.error();
  if (Status s = verifyTufThreshold(*fresh, root_->role, TufRole::kTimestamp); !s.ok()) return s;
  const uint64_t version = fresh->role.common.version;
  if (timestamp_) {
    const uint64_t kept = timestamp_->role.common.version;
    if (version < kept) {
      return refused("timestamp metadata version " + std::to_string(version) +
                     " is older than version " + std::to_string(kept) + " trusted here");
    }
    const uint64_t keptSnapshot = timestamp_->role.snapshot.version;
    // A newer timestamp must not name an older snapshot than the kept one. An equal timestamp
    // version is not checked here because the kept copy is retained.
    if (version > kept && fresh->role.snapshot.version < keptSnapshot) {
      return refused("timestamp metadata names snapshot version " +
                     std::to_string(fresh->role.snapshot.version) + ", older than version " +
                     std::to_string(keptSnapshot) + " trusted here");
    }
  }
  // The same version again keeps the one kept: a server may not change what a version says.
  if (!timestamp_ || version > timestamp_->role.common.version) {
    if (Status s = store_.write(TufRole::kTimestamp, *bytes); !s.ok()) return s;
    timestamp_ = std::move(*fresh);
  }
  // Expiry last, and after keeping it: an expired timestamp still guards against an older one.
  return notExpired(TufRole::kTimestamp, timestamp_->role.common, options_.now);
}

// A kept snapshot at the version the timestamp names, and not expired, is used without fetching.
Status TufClient::updateSnapshot() {
  const TufMetaFile& listed = timestamp_->role.snapshot;
  std::optional<TufMetadata<TufSnapshot>> kept =
      loadKept<TufSnapshot>(store_, TufRole::kSnapshot, decodeTufSnapshot, root_->role);
  if (kept && kept->role.common.version == listed.version &&
      notExpired(TufRole::kSnapshot, kept->role.common, options_.now).ok()) {
    snapshot_ = std::move(kept);
    return OkStatus();
  }
  const std::string name = listedName(TufRole::kSnapshot, listed);
  Result<std::string> bytes = fetchListed(TufRole::kSnapshot, listed);
  if (!bytes.ok()) return bytes.error();
  Result<TufMetadata<TufSnapshot>> fresh = decodeTufSnapshot(*bytes);
  if (!fresh.ok()) return fresh.error();
  if (Status s = verifyTufThreshold(*fresh, root_->role, TufRole::kSnapshot); !s.ok()) return s;
  if (kept) {
    // Every file the kept snapshot names must still be named, at the same or a higher version.
    // Example: a kept targets.json at version 5 refuses a fresh snapshot listing it at version 4.
    for (const auto& [file, meta] : kept->role.meta) {
      const auto now = fresh->role.meta.find(file);
      if (now == fresh->role.meta.end()) {
        return refused("snapshot metadata no longer names " + file);
      }
      if (now->second.version < meta.version) {
        return refused("snapshot metadata names " + file + " version " +
                       std::to_string(now->second.version) + ", older than version " +
                       std::to_string(meta.version) + " trusted here");
      }
    }
  }
  // The version is checked after the signature and rollback checks, so those refusals come first
  // in the messages.
  if (fresh->role.common.version != listed.version) {
    return refused(name + " holds snapshot version " + std::to_string(fresh->role.common.version) +
                   ", not the version " + std::to_string(listed.version) + " the timestamp names");
  }
  if (Status s = notExpired(TufRole::kSnapshot, fresh->role.common, options_.now); !s.ok())
    return s;
  if (Status s = store_.write(TufRole::kSnapshot, *bytes); !s.ok()) return s;
  snapshot_ = std::move(*fresh);
  return OkStatus();
}

Status TufClient::updateTargets() {
  const TufMetaFile& listed = snapshot_->role.meta.find("targets.json")->second;
  std::optional<TufMetadata<TufTargets>> kept =
      loadKept<TufTargets>(store_, TufRole::kTargets, decodeTufTargets, root_->role);
  if (kept && kept->role.common.version == listed.version &&
      notExpired(TufRole::kTargets, kept->role.common, options_.now).ok()) {
    targets_ = std::move(kept);
    return OkStatus();
  }
  const std::string name = listedName(TufRole::kTargets, listed);
  Result<std::string> bytes = fetchListed(TufRole::kTargets, listed);
  if (!bytes.ok()) return bytes.error();
  Result<TufMetadata<TufTargets>> fresh = decodeTufTargets(*bytes);
  if (!fresh.ok()) return fresh.error();
  if (Status s = verifyTufThreshold(*fresh, root_->role, TufRole::kTargets); !s.ok()) return s;
  // Like the snapshot, the fresh targets must carry exactly the version its parent lists.
  if (fresh->role.common.version != listed.version) {
    return refused(name + " holds targets version " + std::to_string(fresh->role.common.version) +
                   ", not the version " + std::to_string(listed.version) + " the snapshot names");
  }
  if (Status s = notExpired(TufRole::kTargets, fresh->role.common, options_.now); !s.ok()) return s;
  if (Status s = store_.write(TufRole::kTargets, *bytes); !s.ok()) return s;
  targets_ = std::move(*fresh);
  return OkStatus();
}

// With consistent snapshots the version is prefixed. Example: snapshot version 7 is fetched as
// "7.snapshot.json"; otherwise it is fetched as "snapshot.json".
std::string TufClient::listedName(TufRole role, const TufMetaFile& listed) const {
  const std::string file = std::string(tufRoleName(role)) + ".json";
  return root_->role.consistentSnapshot ? std::to_string(listed.version) + "." + file : file;
}

Result<std::string> TufClient::fetchListed(TufRole role, const TufMetaFile& listed) {
  const std::string name = listedName(role, listed);
  // The cap is the listed length when it is known and smaller than the role's maximum. Example: a
  // listed length of 3000 caps the fetch at 3000 unless tufMaxBytes is lower; with no length
  // listed, the role's maximum applies.
  const size_t cap =
      std::min<uint64_t>(listed.length.value_or(tufMaxBytes(role)), tufMaxBytes(role));
  Result<std::string> bytes = fetch_(name, cap);
  if (!bytes.ok()) return wrapError(name, bytes.error());
  // The size is checked again after the fetch, as with the root, before length and hashes are
  // compared.
  if (bytes->size() > cap) return refused(name + ": more than " + std::to_string(cap) + " bytes");
  if (Status s = checkLengthAndHashes(name, *bytes, listed.length, listed.hashes); !s.ok()) {
    return s.error();
  }
  return bytes;
}

Result<TufTarget> TufClient::target(std::string_view name) const {
  // This fails until a `refresh` has returned OK, so targets_ and root_ are always set below.
  if (!refreshed_) return refused("the release metadata has not been refreshed");
  const auto found = targets_->role.targets.find(name);
  if (found == targets_->role.targets.end()) {
    return refused("no target " + std::string(name) + " in targets metadata version " +
                   std::to_string(targets_->role.common.version));
  }
  const TufTargetFile& file = found->second;
  // A launcher built for a product takes only targets naming that same product. With no product
  // set, any target is taken.
  if (!options_.product.empty() && file.product != options_.product) {
    return refused(
        "the target " + std::string(name) +
        (file.product.empty() ? " names no product" : " is for product " + file.product) +
        ", not " + options_.product);
  }
  TufTarget target{std::string(name), std::string(name), file.length, file.hashes};
  // With consistent snapshots the file is fetched by its first listed hash, prefixed to the base
  // name. Example: "linux/manifest.json" with hash "ab12" becomes "linux/ab12.manifest.json".
  if (root_->role.consistentSnapshot) {
    const size_t slash = target.name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    target.fileName =
        target.name.substr(0, base) + file.hashes.front().second + "." + target.name.substr(base);
  }
  return target;
}

// An unloaded role reports version 0.
uint64_t TufClient::version(TufRole role) const {
  switch (role) {
    case TufRole::kRoot:
      return root_ ? root_->role.common.version : 0;
    case TufRole::kTimestamp:
      return timestamp_ ? timestamp_->role.common.version : 0;
    case TufRole::kSnapshot:
      return snapshot_ ? snapshot_->role.common.version : 0;
    case TufRole::kTargets:
      return targets_ ? targets_->role.common.version : 0;
  }
  return 0;
}

Status checkTufTarget(const TufTarget& target, std::string_view bytes) {
  // A target with no hash is refused outright, so a length alone never vouches for its bytes.
  if (target.hashes.empty()) return refused("the target " + target.name + " names no hash");
  return checkLengthAndHashes("the target " + target.name, bytes, target.length, target.hashes);
}

}  // namespace tovin
