// `tovin-manifest publish`: a release goes live in one command, in an order that never
// leaves players a broken release. A site is a folder that the web server serves through
// the link SITE/current, which points at one folder of SITE/releases/.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "reporter.h"

namespace tovin::tools {

struct PublishOptions {
  std::string site;
  std::string release;                  // the folder to publish; empty to roll back or prune
  std::optional<std::string> name;      // its name under releases/; default the next number
  std::optional<std::string> rollback;  // switch back to this earlier release instead
  std::optional<unsigned> prune;        // remove releases beyond the last this many instead
  std::string privateKey;               // sign with this key (PEM) when given
  std::optional<long> expiresIn;        // the signature's lifetime, in seconds
  std::string url;                      // the update address to verify once live; empty: none
  bool dryRun = false;                  // say what players would download; change nothing
  bool allowNoProgram = false;          // as `make --allow-no-program`
  // Start the site's chunk store, SITE/store. A site that has one keeps it current
  // without being asked: every release published or rolled back to is added to it, and
  // pruning removes from it what no remaining release uses.
  bool store = false;
  // Sign release metadata (tuf_publish.h) with the keys of this folder when given, put
  // live with the switch: its product (none: as the live metadata names), and lifetimes
  // in seconds.
  std::string tufKeys;
  std::optional<std::string> tufProduct;
  std::optional<long> timestampExpiresIn;
  std::optional<long> metadataExpiresIn;
};

// Publishing copies the release into SITE/releases/NAME (hard links to the live release's
// files where they are the same), makes its manifest (and adds the release to the site's
// chunk store, before anything is live), checks it against the copy, signs
// it, switches SITE/current in one step and verifies the update address as a launcher
// built with the signing key would; a failure at any step leaves the live release as it
// was (after the switch: switches back) and says which step failed and why. Rolling back
// checks, re-signs, switches and verifies in the same way. Only one publish runs on a site
// at a time. Each step is told as it is done, and what a failed step found before the
// failure that names the step.
[[nodiscard]] Status publishRelease(const PublishOptions& options, Reporter& reporter);

// Fails, saying why, when `name` cannot name a release folder.
[[nodiscard]] Status checkReleaseName(const std::string& name);

}  // namespace tovin::tools
