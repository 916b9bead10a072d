// The client side of The Update Framework: before a launcher trusts a target (the
// manifest), it refreshes the metadata it keeps (release/tuf_store.h) from the server, in
// the order and with the checks the framework gives:
//   1. the trusted root: the newer of the one built in and the one kept;
//   2. root, version by version ("N.root.json"), each new one signed by a threshold of the
//      keys of the one before and of its own, at most kMaxTufRootSteps a refresh (the next
//      start goes on from there); the last one must not have expired. Where the timestamp's
//      or the snapshot's keys change, the kept timestamp and snapshot are dropped, so that
//      versions a stolen key raised (fast-forward) do not block the real ones;
//   3. "timestamp.json": signed, no older version than the one kept (an equal one keeps the
//      kept one), naming no older snapshot, not expired;
//   4. the snapshot it names: its length and hashes as the timestamp gives them, signed, of
//      that version, no targets file of an older version than the kept snapshot named, not
//      expired;
//   5. the targets the snapshot names: length and hashes likewise, signed, of that version,
//      not expired.
// In a consistent snapshot roles are fetched as "VERSION.ROLE.json" and targets by
// "HASH.NAME". Each file is fetched no longer than its role's cap (release/tuf_metadata.h)
// or than the length that the role above gives. Whatever was accepted is kept as received,
// before the next role is fetched.
//
// Where a launcher finds the repository: below its update address, the metadata in
// kTufMetadataFolder ("tuf/1.root.json", "tuf/timestamp.json", "tuf/3.snapshot.json",
// "tuf/3.targets.json") and the target files in kTufTargetsFolder by TufTarget::fileName
// ("tuf/targets/HASH.manifest-linux.json", HASH the first hash targets lists, SHA-256 as
// publishers write it). Only "timestamp.json" (and a root, once, when it rotates) changes
// in place; every other file is a new name and may be cached for ever.
//
// Delegated targets roles are not followed: a launcher asks only for top-level targets.
// Not thread-safe: one refresh at a time, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "release/tuf_metadata.h"
#include "release/tuf_store.h"

namespace tovin {

// Fetches the metadata file `name` ("timestamp.json", "3.root.json", ...) from the
// repository, at most `maxLength` bytes (more is an error). A file the server does not
// have is an error of kind ServerStatus: for the next root version that ends the chain.
using TufFetch = std::function<Result<std::string>(const std::string& name, size_t maxLength)>;

inline constexpr size_t kMaxTufRootSteps = 32;

inline constexpr std::string_view kTufMetadataFolder = "tuf/";
inline constexpr std::string_view kTufTargetsFolder = "tuf/targets/";

struct TufClientOptions {
  std::string product;  // the launcher's product: only targets naming it; empty: any
  std::time_t now = 0;  // what expiry is judged against
};

// A target as the trusted targets describe it.
struct TufTarget {
  std::string name;      // as targets lists it ("manifest-linux.json")
  std::string fileName;  // to fetch it by: "HASH.NAME" in a consistent snapshot, else NAME
  uint64_t length = 0;
  std::vector<std::pair<std::string, std::string>> hashes;  // algorithm, hex digest
};

class TufClient {
 public:
  // `initialRoot` is the root.json built into the launcher.
  TufClient(std::string initialRoot, TufStore store, TufFetch fetch, TufClientOptions options);

  // Runs the refresh. Errors are of kind Signature for metadata that is refused, and of
  // the fetch's kind where a file could not be fetched; what was accepted up to there stays
  // kept.
  [[nodiscard]] Status refresh();

  // After a successful refresh: the target `name` (else "no target NAME"), if it is for
  // this launcher's product (else "the target NAME is for product X").
  [[nodiscard]] Result<TufTarget> target(std::string_view name) const;

  // The version of the role trusted now; 0 for none.
  uint64_t version(TufRole role) const;

 private:
  Status loadRoot();
  Status updateRoot();
  Status updateTimestamp();
  Status updateSnapshot();
  Status updateTargets();
  // The name a role is fetched by, as the role above lists it.
  std::string listedName(TufRole role, const TufMetaFile& listed) const;
  // That file, no longer than listed (or than the role's cap), of its listed length and hashes.
  Result<std::string> fetchListed(TufRole role, const TufMetaFile& listed);

  std::string initialRoot_;
  TufStore store_;
  TufFetch fetch_;
  TufClientOptions options_;
  std::optional<TufMetadata<TufRoot>> root_;
  std::optional<TufMetadata<TufTimestamp>> timestamp_;
  std::optional<TufMetadata<TufSnapshot>> snapshot_;
  std::optional<TufMetadata<TufTargets>> targets_;
  bool refreshed_ = false;
};

// Whether `bytes` are the target: its length, then each of its hashes (SHA-256 and
// SHA-512 are known; a target naming another algorithm is refused, as is one naming none).
[[nodiscard]] Status checkTufTarget(const TufTarget& target, std::string_view bytes);

}  // namespace tovin
