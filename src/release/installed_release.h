// The highest signed release a launcher with keys has installed, remembered in one small
// file inside the install folder, so that a server taken over cannot bring an older
// release back. Only a launcher with keys reads or writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/file_entry.h"
#include "release/update_server.h"

namespace tovin {

// The record's file name inside the install folder. No manifest lists it: `make` leaves
// it out, and the launcher's check never offers it.
inline constexpr std::string_view installedReleaseFile = ".tovin-release";

// The sequence number recorded in `installDir`, or 0 when none is. A record that cannot
// be read or does not hold a number is an error: the launcher then takes no manifest
// at all rather than forget which release it has.
[[nodiscard]] Result<uint64_t> readInstalledRelease(const std::string& installDir);

// Raises the record to `sequence` (a lower one leaves it as it is). The file is written
// beside it and renamed over it, so it is never seen half-written.
[[nodiscard]] Status recordInstalledRelease(const std::string& installDir, uint64_t sequence);

// The start's manifest, held to the release installed, for one run of the launcher. Main
// thread only. Without keys it reads and writes nothing in the install folder.
class ReleaseRecord {
 public:
  explicit ReleaseRecord(const UpdateServer& server) : server_(server) {}

  // fetchManifest; with keys, no older release than the one recorded in `installDir` is
  // taken (its refusal reads like any other signature's), and an entry that names the
  // record is left out of the list. Built as a client of The Update Framework:
  // fetchTufManifest, whose kept metadata guards against older releases instead of the
  // record, which is then neither read nor written.
  [[nodiscard]] Result<Manifest> fetch(const std::string& installDir);
  // With keys, after a successful fetch: the release the manifest belongs to.
  std::optional<uint64_t> sequence() const { return sequence_; }
  // The install folder now holds the release fetched: recorded, if it is a higher one. A
  // failure is not reported; the next start that finds the release installed tries again.
  void installed(const std::string& installDir) const;

 private:
  const UpdateServer& server_;
  std::optional<uint64_t> sequence_;
};

}  // namespace tovin
