// Release metadata on a site, signed with the keys of KEYDIR (tuf_keys.h), and its check
// as a launcher would make it. The metadata is served from URLtuf/, the folder SITE/tuf/,
// beside SITE/current (docs/publishing.md):
//   N.root.json                        every root version, as KEYDIR holds it
//   V.targets.json, V.snapshot.json    every version signed, never changed once written
//   timestamp.json                     the one file replaced in place
//   targets/HASH.manifest-linux.json   the manifest of each release signed, by its SHA-256
// Each signing takes the versions one above the live ones, so that launchers which hold
// the live ones take the new ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "reporter.h"

namespace tovin::tools {

inline constexpr std::string_view kTufFolder = "tuf";
inline constexpr std::string_view kTufTargetsFolder = "targets";
inline constexpr long kTufTimestampLifetime = 86400;
inline constexpr long kTufMetadataLifetime = 365L * 86400;

struct TufSignOptions {
  std::string site;
  std::string keys;      // KEYDIR
  std::string manifest;  // the manifest file the targets list as manifest-linux.json
  // The product launchers built for it take; none: the live targets' product, if any.
  std::optional<std::string> product;
  long timestampExpiresIn = kTufTimestampLifetime;  // seconds
  long metadataExpiresIn = kTufMetadataLifetime;    // targets and snapshot, seconds
};

// What signing has made ready. The files no version names yet are written; the root
// versions the site lacks and timestamp.json wait for putTufLive, so that a publish can
// put them live at the moment it switches the release.
struct PreparedTufRelease {
  std::string tufDir;
  std::vector<std::pair<std::string, std::string>> pending;  // name, bytes; timestamp last
  std::string summary;  // what the metadata says, for the line that tells it
};

// Signs targets (listing the manifest), snapshot and timestamp, after checking the whole
// repository as a launcher built with KEYDIR's first root would refresh it. Fails, saying
// why, without a change to what is live: KEYDIR lacks a key, a root version the site
// serves differs from KEYDIR's (or KEYDIR lacks it: it is behind the site).
[[nodiscard]] Result<PreparedTufRelease> prepareTufRelease(const TufSignOptions& options);

// Writes the pending files, roots first and timestamp.json last, each in one step.
[[nodiscard]] Status putTufLive(const PreparedTufRelease& prepared);

// `tovin-manifest timestamp SITE --keys KEYDIR`: timestamp.json again, one version up,
// naming the live snapshot, with a fresh lifetime (for a daily job: launchers refuse a
// timestamp past its expiry, so a server that stops being updated is noticed within it).
// Root versions KEYDIR has and the site lacks go live with it, when the live snapshot and
// targets still verify under them (else: publish signs them anew).
[[nodiscard]] Status resignTufTimestamp(const std::string& site, const std::string& keys,
                                        long expiresIn, Reporter& reporter);

struct TufVerifyOptions {
  std::string url;   // the update address; the metadata is at URLtuf/
  std::string root;  // the root.json a launcher is built with
  std::string product;
  std::optional<unsigned> minDays;
};

// `tovin-manifest verify URL --root ROOT`: refreshes the metadata from URLtuf/ as a
// launcher built with ROOT does (its own client, HTTPS client and bounds), fetches the
// manifest target and checks its length and hashes, tells each role's version and expiry
// (a problem when one expires within `minDays` days), then verifies the release as plain
// `verify` does, holding URLmanifest-linux.json to the target's bytes. Fails, already
// told, with notVerified() or unreachable() (command_status.h).
[[nodiscard]] Status verifyTufRepository(const TufVerifyOptions& options, Reporter& reporter);

}  // namespace tovin::tools
