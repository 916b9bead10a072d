/*
 * Builds and checks release metadata in The Update Framework's format on a site's tuf/ folder.
 * Signing first reads what is live (readLive) and which root versions the site lacks
 * (pendingRoots), then signs targets, snapshot and timestamp one version above the live ones.
 * checkAsLauncher refreshes the whole set, with those files overlaid on the site, before anything
 * is written. The versioned files are written at once; the pending roots and timestamp.json wait
 * for putTufLive. resignTufTimestamp reuses the same reading and check for a timestamp alone, and
 * verifyTufRepository runs the client against the served URL and reports each role's expiry.
 */
#include "tuf_publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "base/sha256.h"
#include "base/status_macros.h"
#include "command_status.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "manifest_sign.h"
#include "manifest_verify.h"
#include "net/http_client.h"
#include "release/manifest.h"
#include "release/tuf_client.h"
#include "release/tuf_metadata.h"
#include "release/tuf_store.h"
#include "tuf_keys.h"

namespace tovin::tools {
namespace {

// A manifest far larger than any release's is not one to sign.
constexpr size_t kMaxManifestBytes = 64 * 1024 * 1024;

// Builds a versioned file name, the version number first: for example, version 5 of targets gives
// "5.targets.json", the V.ROLE.json form the site holds.
std::string roleFile(TufRole role, uint64_t version) {
  return std::to_string(version) + "." + std::string(tufRoleName(role)) + ".json";
}

// A folder of its own below /tmp, removed with everything in it at the end of its scope.
class ScratchFolder {
 public:
  // mkdtemp fills in the XXXXXX in place; when it fails, path_ stays empty, and callers test
  // path().empty() and report errno.
  ScratchFolder() {
    char pattern[] = "/tmp/tovin-tuf-XXXXXX";
    if (::mkdtemp(pattern)) path_ = pattern;
  }
  // The error_code form keeps the destructor from throwing; a failure to remove is ignored.
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted so that only one object owns the folder and removes it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the site serves now: versions 0 where there is none yet.
struct LiveMetadata {
  // All three stay 0 when the site has no timestamp.json, so the first signing makes version 1 of
  // each.
  uint64_t timestamp = 0, snapshot = 0, targets = 0;
  // Kept whole so that re-signing the timestamp can name the same snapshot version, length and
  // hashes.
  TufMetaFile snapshotListed;  // as the live timestamp names it
  std::string product;         // the live manifest target's
};

// Reads a role's file under the size cap for that role and decodes it with `decode`, prefixing any
// decode error with the file's path; the return type is whatever `decode` returns.
template <class Decode>
auto readRole(const std::string& tufDir, const std::string& name, TufRole role, Decode decode)
    -> decltype(decode(std::string_view())) {
  const std::string path = joinPath({tufDir, name});
  ASSIGN_OR_RETURN(std::string bytes,
                   readSmallFile(path, tufMaxBytes(role), path + " is too large"));
  auto decoded = decode(bytes);
  if (!decoded.ok()) return wrapError(path, decoded.error());
  return decoded;
}

// Follows the live chain: timestamp.json names the snapshot version, and that snapshot names the
// targets version. Only a missing timestamp.json counts as an empty site; any other stat failure
// fails, and a missing snapshot or targets file fails in readRole.
Result<LiveMetadata> readLive(const std::string& tufDir) {
  LiveMetadata live;
  const std::string timestampPath = joinPath({tufDir, "timestamp.json"});
  struct stat st;
  if (::stat(timestampPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return live;
    return systemError("stat", timestampPath, errno);
  }
  ASSIGN_OR_RETURN(auto timestamp,
                   readRole(tufDir, "timestamp.json", TufRole::kTimestamp, decodeTufTimestamp));
  live.timestamp = timestamp.role.common.version;
  live.snapshotListed = timestamp.role.snapshot;
  live.snapshot = timestamp.role.snapshot.version;
  ASSIGN_OR_RETURN(auto snapshot, readRole(tufDir, roleFile(TufRole::kSnapshot, live.snapshot),
                                           TufRole::kSnapshot, decodeTufSnapshot));
  live.targets = snapshot.role.meta.find("targets.json")->second.version;
  ASSIGN_OR_RETURN(auto targets, readRole(tufDir, roleFile(TufRole::kTargets, live.targets),
                                          TufRole::kTargets, decodeTufTargets));
  // The product stays empty when the live targets list no manifest target.
  if (const auto found = targets.role.targets.find(manifestFile());
      found != targets.role.targets.end()) {
    live.product = found->second.product;
  }
  return live;
}

// The root versions KEYDIR has and the site lacks. Fails when the site serves one that
// KEYDIR's differs from, or one more than KEYDIR has: another repository's keys, or a
// copy of KEYDIR from before a rotation.
Result<std::vector<std::pair<std::string, std::string>>> pendingRoots(const TufKeyring& ring,
                                                                      const std::string& tufDir) {
  // Root version i+1 is compared byte for byte with KEYDIR's. A file the site lacks (ENOENT)
  // becomes pending, in version order; any other read error fails.
  std::vector<std::pair<std::string, std::string>> pending;
  for (size_t i = 0; i < ring.roots.size(); ++i) {
    const std::string name = roleFile(TufRole::kRoot, i + 1);
    const std::string path = joinPath({tufDir, name});
    Result<std::string> served = readSmallFile(path, kMaxRootBytes, path + " is too large");
    if (!served.ok()) {
      if (served.error().sysErrno() != ENOENT) return served.error();
      pending.emplace_back(name, ring.roots[i]);
      continue;
    }
    if (*served != ring.roots[i]) {
      return Error(path + " is not " + joinPath({ring.dir, name}) +
                   ": the site's metadata was signed with the keys of another folder");
    }
  }
  // One version beyond KEYDIR's newest on the site means KEYDIR is behind. For example, with 3
  // roots in KEYDIR, a served 4.root.json fails here.
  const std::string beyond = joinPath({tufDir, roleFile(TufRole::kRoot, ring.roots.size() + 1)});
  if (struct stat st; ::stat(beyond.c_str(), &st) == 0) {
    return Error("the site serves " + beyond + ", which " + ring.dir +
                 " lacks: it is a copy from before a rotation; sign with the newest keys");
  }
  return pending;
}

// The entry a snapshot or timestamp gives for the file it names: its SHA-256 hex, its length in
// bytes and its version.
JsonValue metaFileJson(uint64_t version, uint64_t length, const std::string& sha256) {
  return jsonObject({{"hashes", jsonObject({{"sha256", jsonText(sha256)}})},
                     {"length", jsonInteger(static_cast<int64_t>(length))},
                     {"version", jsonInteger(static_cast<int64_t>(version))}});
}

Result<std::string> sha256Hex(std::string_view bytes) {
  ASSIGN_OR_RETURN(Digest digest, sha256Of(bytes));
  return digest.hex();
}

// The metadata files to be, by name; what is not among them is read from the site.
using Overlay = std::map<std::string, std::string>;

// Refreshes the metadata as a launcher built with KEYDIR's first root and `product` does,
// from the site with `overlay` in place, and checks the manifest target's bytes.
Status checkAsLauncher(const TufKeyring& ring, const std::string& tufDir, const Overlay& overlay,
                       const std::string& product) {
  ScratchFolder store;
  if (store.path().empty()) return systemError("mkdtemp", "/tmp", errno);
  // Files in the overlay win over the site's. A site file that is absent becomes a ServerStatus
  // error, as a server's missing file would be.
  auto read = [&](const std::string& name, size_t maxLength) -> Result<std::string> {
    if (const auto found = overlay.find(name); found != overlay.end()) return found->second;
    const std::string path = joinPath({tufDir, name});
    Result<std::string> bytes = readSmallFile(path, maxLength, path + " is too large");
    if (!bytes.ok() && bytes.error().sysErrno() == ENOENT) {
      return Error(ErrorKind::ServerStatus, path + " is missing");
    }
    return bytes;
  };
  // The client starts from KEYDIR's first root, so it must step through every root version, and
  // uses a fresh scratch store, so no earlier state is reused.
  TufClient client(ring.roots.front(), TufStore(store.path()), read, {product, std::time(nullptr)});
  RETURN_IF_ERROR(client.refresh());
  ASSIGN_OR_RETURN(TufTarget target, client.target(manifestFile()));
  // The cap is one byte above the target's listed length; checkTufTarget then holds the bytes to
  // that length and the hashes.
  ASSIGN_OR_RETURN(std::string bytes,
                   read(std::string(kTufTargetsFolder) + "/" + target.fileName, target.length + 1));
  return checkTufTarget(target, bytes);
}

// How a role that expires soon is signed again.
std::string renewal(TufRole role) {
  // The advice appended to an expiry warning. Snapshot and targets take the default, since
  // publishing signs them again.
  switch (role) {
    case TufRole::kRoot:
      return ": make a new root version (tovin-manifest keys rotate)";
    case TufRole::kTimestamp:
      return ": sign it again (tovin-manifest timestamp)";
    default:
      return ": publish again with --keys, which signs it anew";
  }
}

// Adds the same leading message to any failed launcher check; a success passes through unchanged.
Status wrapCheck(Status checked) {
  if (checked.ok()) return checked;
  return wrapError(
      "the release metadata would not verify as a launcher refreshes it, so nothing was made live",
      checked.error());
}

}  // namespace

// Each document is signed before the one that names it, because the snapshot needs the targets
// file's length and SHA-256, and the timestamp needs the snapshot's.
Result<PreparedTufRelease> prepareTufRelease(const TufSignOptions& options) {
  ASSIGN_OR_RETURN(TufKeyring ring, loadTufKeys(options.keys));
  const std::string tufDir = joinPath({options.site, kTufFolder});
  ASSIGN_OR_RETURN(LiveMetadata live, readLive(tufDir));
  ASSIGN_OR_RETURN(auto roots, pendingRoots(ring, tufDir));
  ASSIGN_OR_RETURN(std::string manifest,
                   readSmallFile(options.manifest, kMaxManifestBytes,
                                 options.manifest + " is too large for a manifest"));
  ASSIGN_OR_RETURN(std::string manifestSha, sha256Hex(manifest));
  // An explicit --product wins; otherwise the live target's product carries over, and an empty one
  // leaves out the custom field below.
  const std::string product = options.product.value_or(live.product);
  const std::time_t now = std::time(nullptr);
  const TufRoot& root = ring.root.role;

  // The overlay starts with the root versions the site lacks, so the check runs through them as
  // launchers will.
  Overlay overlay(roots.begin(), roots.end());
  // The target's file name carries the manifest's SHA-256, so each release's manifest has a name
  // of its own and an earlier one is never replaced.
  const std::string targetName =
      std::string(kTufTargetsFolder) + "/" + manifestSha + "." + manifestFile();
  overlay[targetName] = manifest;

  JsonValue target = jsonObject({{"hashes", jsonObject({{"sha256", jsonText(manifestSha)}})},
                                 {"length", jsonInteger(static_cast<int64_t>(manifest.size()))}});
  if (!product.empty()) {
    target.members.push_back(
        {"custom", jsonObject({{std::string(kTufProductField), jsonText(product)}})});
  }
  // One above the live version: for example, live targets version 4 gives version 5 here, and the
  // snapshot below lists version 5.
  JsonValue targetsPart =
      tufCommonPart(TufRole::kTargets, live.targets + 1, now + options.metadataExpiresIn);
  targetsPart.members.push_back({"targets", jsonObject({{manifestFile(), std::move(target)}})});
  // Only the newest root is passed in, so only its targets keys sign, and its threshold must be
  // met.
  ASSIGN_OR_RETURN(std::string targets,
                   signTufDocument(ring, {&root}, TufRole::kTargets, targetsPart));
  ASSIGN_OR_RETURN(std::string targetsSha, sha256Hex(targets));

  JsonValue snapshotPart =
      tufCommonPart(TufRole::kSnapshot, live.snapshot + 1, now + options.metadataExpiresIn);
  snapshotPart.members.push_back(
      {"meta",
       jsonObject({{"targets.json", metaFileJson(live.targets + 1, targets.size(), targetsSha)}})});
  ASSIGN_OR_RETURN(std::string snapshot,
                   signTufDocument(ring, {&root}, TufRole::kSnapshot, snapshotPart));
  ASSIGN_OR_RETURN(std::string snapshotSha, sha256Hex(snapshot));

  JsonValue timestampPart =
      tufCommonPart(TufRole::kTimestamp, live.timestamp + 1, now + options.timestampExpiresIn);
  timestampPart.members.push_back(
      {"meta", jsonObject({{"snapshot.json",
                            metaFileJson(live.snapshot + 1, snapshot.size(), snapshotSha)}})});
  ASSIGN_OR_RETURN(std::string timestamp,
                   signTufDocument(ring, {&root}, TufRole::kTimestamp, timestampPart));

  const std::string targetsFile = roleFile(TufRole::kTargets, live.targets + 1);
  const std::string snapshotFile = roleFile(TufRole::kSnapshot, live.snapshot + 1);
  overlay[targetsFile] = targets;
  overlay[snapshotFile] = snapshot;
  overlay["timestamp.json"] = timestamp;
  // Runs before any write, so a failure leaves the site as it was.
  RETURN_IF_ERROR(wrapCheck(checkAsLauncher(ring, tufDir, overlay, product)));

  // Files that no live version names yet: written now, whatever happens next.
  std::error_code ec;
  // create_directories also makes tufDir itself; an existing folder is not an error.
  std::filesystem::create_directories(joinPath({tufDir, kTufTargetsFolder}), ec);
  if (ec) return Error(ErrorKind::Disk, "cannot make " + tufDir + ": " + ec.message());
  // No live timestamp leads to these names yet, so writing them changes nothing launchers see. A
  // file left by an earlier failed run is overwritten.
  for (const std::string& name : {targetName, targetsFile, snapshotFile}) {
    RETURN_IF_ERROR(writeFileAtomically(joinPath({tufDir, name}), overlay[name], true, 0644));
  }
  PreparedTufRelease prepared;
  prepared.tufDir = tufDir;
  prepared.pending = std::move(roots);
  // The timestamp goes last, after the pending roots, so putTufLive switches launchers only once
  // everything it names is in place.
  prepared.pending.emplace_back("timestamp.json", std::move(timestamp));
  prepared.summary = "targets version " + std::to_string(live.targets + 1) + " (" + manifestFile() +
                     ", SHA-256 " + manifestSha + (product.empty() ? "" : ", product " + product) +
                     "), snapshot version " + std::to_string(live.snapshot + 1) +
                     ", timestamp version " + std::to_string(live.timestamp + 1) + " (expires " +
                     utcTimeText(now + options.timestampExpiresIn) + ")";
  // More than one pending entry means at least one root version was pending; the newest, numbered
  // by KEYDIR's root count, is named.
  if (prepared.pending.size() > 1) {
    prepared.summary += ", with root version " + std::to_string(ring.roots.size());
  }
  return prepared;
}

Status putTufLive(const PreparedTufRelease& prepared) {
  // Writes in pending's order and stops at the first failure, leaving what was already written in
  // place.
  for (const auto& [name, bytes] : prepared.pending) {
    RETURN_IF_ERROR(writeFileAtomically(joinPath({prepared.tufDir, name}), bytes, true, 0644));
  }
  return OkStatus();
}

Status resignTufTimestamp(const std::string& site, const std::string& keys, long expiresIn,
                          Reporter& reporter) {
  ASSIGN_OR_RETURN(TufKeyring ring, loadTufKeys(keys));
  const std::string tufDir = joinPath({site, kTufFolder});
  ASSIGN_OR_RETURN(LiveMetadata live, readLive(tufDir));
  // A version of 0 is readLive's sign that the site has no timestamp.json.
  if (live.timestamp == 0) {
    return Error(joinPath({tufDir, "timestamp.json"}) +
                 " is missing: publish a release with --keys first");
  }
  ASSIGN_OR_RETURN(auto roots, pendingRoots(ring, tufDir));
  const std::time_t expires = std::time(nullptr) + expiresIn;
  JsonValue part = tufCommonPart(TufRole::kTimestamp, live.timestamp + 1, expires);
  // Copies the version, length and hashes from the live timestamp, so the new one names exactly
  // the live snapshot's bytes.
  JsonValue listed = jsonObject({{"version", jsonInteger(static_cast<int64_t>(live.snapshot))}});
  if (live.snapshotListed.length) {
    listed.members.push_back(
        {"length", jsonInteger(static_cast<int64_t>(*live.snapshotListed.length))});
  }
  if (!live.snapshotListed.hashes.empty()) {
    std::vector<JsonMember> hashes;
    for (const auto& [algorithm, hex] : live.snapshotListed.hashes) {
      hashes.push_back({algorithm, jsonText(hex)});
    }
    listed.members.push_back({"hashes", jsonObject(std::move(hashes))});
  }
  part.members.push_back({"meta", jsonObject({{"snapshot.json", std::move(listed)}})});
  ASSIGN_OR_RETURN(std::string timestamp,
                   signTufDocument(ring, {&ring.root.role}, TufRole::kTimestamp, part));
  Overlay overlay(roots.begin(), roots.end());
  overlay["timestamp.json"] = timestamp;
  // The overlay holds the pending roots as well, so this fails when a new root's keys no longer
  // cover the live snapshot or targets.
  if (Status checked = checkAsLauncher(ring, tufDir, overlay, live.product); !checked.ok()) {
    return wrapError(
        "the live snapshot and targets would not verify with it (a rotation of their keys "
        "goes live with 'publish --keys', which signs them anew; 'publish --rollback' to the "
        "live release signs it again), so nothing was changed",
        checked.error());
  }
  PreparedTufRelease prepared{tufDir, std::move(roots), ""};
  // Tested before the timestamp is appended, while pending holds only roots.
  const bool rootLive = !prepared.pending.empty();
  prepared.pending.emplace_back("timestamp.json", std::move(timestamp));
  RETURN_IF_ERROR(putTufLive(prepared));
  reporter.result(
      {"signed " + joinPath({tufDir, "timestamp.json"}) + ": version " +
       std::to_string(live.timestamp + 1) + ", snapshot version " + std::to_string(live.snapshot) +
       ", expires " + utcTimeText(expires) +
       (rootLive ? "; root version " + std::to_string(ring.roots.size()) + " is live" : "")});
  return reporter.flush();
}

Status verifyTufRepository(const TufVerifyOptions& options, Reporter& reporter) {
  // The root must decode before any fetch; a decode error is prefixed with the root's path.
  ASSIGN_OR_RETURN(std::string root, readSmallFile(options.root, kMaxRootBytes,
                                                   options.root + " is too large for a root"));
  RETURN_IF_ERROR(decodeTufRoot(root), options.root);
  ScratchFolder scratch;
  if (scratch.path().empty()) return systemError("mkdtemp", "/tmp", errno);
  const std::string base = options.url + std::string(kTufFolder) + "/";
  HttpClient client;
  // As a launcher fetches: no more than the cap, a status other than 200 the file's absence.
  auto fetch = [&](const std::string& url, size_t maxLength) -> Result<std::string> {
    BoundedFetch how;
    how.limit = maxLength;
    how.tooLarge =
        Error(ErrorKind::Signature,
              url + " is longer than the " + std::to_string(maxLength) + " bytes it may have");
    how.drainStatus = 404;
    std::string body;
    ASSIGN_OR_RETURN(int status, fetchBounded(client, url, how, body));
    if (status != 200) {
      return Error(ErrorKind::ServerStatus, url + ": status " + std::to_string(status));
    }
    return body;
  };
  const std::time_t now = std::time(nullptr);
  TufClient tuf(
      root, TufStore(joinPath({scratch.path(), "store"})),
      [&](const std::string& name, size_t maxLength) { return fetch(base + name, maxLength); },
      {options.product, now});
  // Network errors give unreachable(); every other failure is told as a signature problem and
  // gives notVerified().
  auto refused = [&](const Error& error) {
    const bool network = error.kind() == ErrorKind::Network;
    reporter.result(
        {"release metadata: " + error.message(), network ? Problem::Network : Problem::Signature});
    return network ? unreachable() : notVerified();
  };
  if (Status refreshed = tuf.refresh(); !refreshed.ok()) return refused(refreshed.error());
  Result<TufTarget> target = tuf.target(manifestFile());
  if (!target.ok()) return refused(target.error());
  const std::string targetUrl = base + std::string(kTufTargetsFolder) + "/" + target->fileName;
  // Here the cap is exactly the listed length, and a longer body fails with the Signature error
  // set in `fetch`.
  Result<std::string> bytes = fetch(targetUrl, target->length);
  if (!bytes.ok()) return refused(bytes.error());
  if (Status matches = checkTufTarget(*target, *bytes); !matches.ok()) {
    return refused(matches.error());
  }

  // Each role as the launcher now holds it: its version and how long it lasts.
  size_t expiring = 0;
  // Reads back the store the client filled during refresh. Roles it could not read or does not
  // hold are skipped.
  const TufStore store(joinPath({scratch.path(), "store"}));
  for (TufRole role :
       {TufRole::kRoot, TufRole::kTimestamp, TufRole::kSnapshot, TufRole::kTargets}) {
    Result<std::optional<std::string>> kept = store.read(role);
    if (!kept.ok() || !*kept) continue;
    std::time_t expires = 0;
    switch (role) {
      case TufRole::kRoot:
        expires = decodeTufRoot(**kept)->role.common.expires;
        break;
      case TufRole::kTimestamp:
        expires = decodeTufTimestamp(**kept)->role.common.expires;
        break;
      case TufRole::kSnapshot:
        expires = decodeTufSnapshot(**kept)->role.common.expires;
        break;
      case TufRole::kTargets:
        expires = decodeTufTargets(**kept)->role.common.expires;
        break;
    }
    const std::string line = std::string(tufRoleName(role)) + ": version " +
                             std::to_string(tuf.version(role)) + ", " + expiryText(expires);
    // For example, with --min-days 7, an expiry 5 days off gives 5*86400 < 7*86400 and is told as
    // a problem.
    if (options.minDays && expires - now < static_cast<std::time_t>(*options.minDays) * 86400) {
      ++expiring;
      reporter.result(
          {line + ", sooner than --min-days " + std::to_string(*options.minDays) + renewal(role),
           Problem::Signature});
    } else {
      reporter.result({line});
    }
  }
  reporter.result({"manifest target: " + targetUrl + " (" + std::to_string(target->length) +
                   " bytes) verifies"});

  // The rest as plain verify: the manifest served beside the release is the target, and
  // every file it lists is what it says.
  const std::string manifestCopy = joinPath({scratch.path(), manifestFile()});
  // Written so that plain verify holds the served manifest-linux.json to the target's bytes.
  RETURN_IF_ERROR(writeFileAtomically(manifestCopy, *bytes));
  VerifyOptions verify;
  verify.url = options.url;
  verify.expectedManifest = manifestCopy;
  RETURN_IF_ERROR(verifyRelease(verify, reporter));
  // Expiring roles fail the command only after the full report, including plain verify, is told.
  if (expiring > 0) return notVerified();
  return OkStatus();
}

}  // namespace tovin::tools
