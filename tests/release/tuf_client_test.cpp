// The client's refresh against repositories that @tufjs/models writes, step by step as a
// repository changes between a launcher's starts: the scenarios of the TUF conformance
// suite that apply to top-level targets (rollback and fast-forward, expiry, thresholds and
// keys, root rotation, mix-and-match), and oversized and endless files.
#include "release/tuf_client.h"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "support/tuf_repository.h"

namespace tovin {
namespace {

using test::TempDir;

// The order here fixes the meaning of each index in Versions and in every `kept` value below.
constexpr std::array<TufRole, 4> kRoles = {TufRole::kRoot, TufRole::kTimestamp, TufRole::kSnapshot,
                                           TufRole::kTargets};
using Versions = std::array<uint64_t, 4>;  // root, timestamp, snapshot, targets; 0: none

// One fetch as the client asked for it: the file name and the largest size it would accept.
struct Request {
  std::string name;
  size_t maxLength;
};

// Serves the files of DIR/metadata as a bounded fetch would: one longer than asked is an
// error, one missing a 404.
TufFetch fetchFrom(const std::string& dir, std::vector<Request>* log = nullptr) {
  // The lambda copies `dir` but keeps `log` as a pointer, so a log passed in must outlive the
  // fetch. A file of exactly maxLength bytes is served. One byte more gives a Network error
  // containing "more than", which the oversize test looks for.
  return [dir, log](const std::string& name, size_t maxLength) -> Result<std::string> {
    if (log) log->push_back({name, maxLength});
    std::optional<std::string> bytes = test::readFile(dir + "/metadata/" + name);
    if (!bytes) return Error(ErrorKind::ServerStatus, "HTTP 404");
    if (bytes->size() > maxLength) {
      return Error(ErrorKind::Network, "more than " + std::to_string(maxLength) + " bytes");
    }
    return *bytes;
  };
}

// The versions of the roles kept in `store`.
Versions keptVersions(const TufStore& store) {
  // A role the store can't read, or doesn't hold, keeps 0. Any role it does hold is decoded only
  // to read its version.
  Versions versions{};
  for (size_t i = 0; i < kRoles.size(); ++i) {
    Result<std::optional<std::string>> bytes = store.read(kRoles[i]);
    if (!bytes.ok() || !*bytes) continue;
    const std::string& text = **bytes;
    switch (kRoles[i]) {
      case TufRole::kRoot:
        versions[i] = decodeTufRoot(text)->role.common.version;
        break;
      case TufRole::kTimestamp:
        versions[i] = decodeTufTimestamp(text)->role.common.version;
        break;
      case TufRole::kSnapshot:
        versions[i] = decodeTufSnapshot(text)->role.common.version;
        break;
      case TufRole::kTargets:
        versions[i] = decodeTufTargets(text)->role.common.version;
        break;
    }
  }
  return versions;
}

// Launcher starts against a repository as it changes.
struct Step {
  std::vector<std::string> commands;  // what the publisher (or a thief) does before it
  const char* error;                  // part of the refresh's error; nullptr: it succeeds
  Versions kept;                      // the versions kept after it
};

// `init` starts the repository, and each step is one launcher start after that step's commands.
struct Scenario {
  const char* name;
  std::string init;
  std::vector<Step> steps;
};

// The root the install was built with is the repository's first; 1.root.json is also
// served, so a client that asks for it again is caught by the version check.
void runScenario(const Scenario& s) {
  // The whole history is written in one call. Each step's commands are followed by "serve sN", and
  // start N later fetches what that command left under sN. All starts share one install folder, so
  // what one start stores is what the next one trusts.
  TempDir repo, install;
  std::vector<std::string> commands = {s.init};
  for (size_t i = 0; i < s.steps.size(); ++i) {
    commands.insert(commands.end(), s.steps[i].commands.begin(), s.steps[i].commands.end());
    commands.push_back("serve s" + std::to_string(i));
  }
  test::writeTufRepository(repo.path(), commands);
  // Every start is built from this same first root, so any trust beyond it comes only from what
  // the store kept.
  const std::string initialRoot = test::readFile(repo / "initial-root.json").value();
  const TufStore store(install / std::string(kTufStoreFolder));
  for (size_t i = 0; i < s.steps.size(); ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    // `now` is the real clock. The "expire ... on" commands set an expiry already in the past, so
    // those cases fail whenever the test runs.
    TufClient client(initialRoot, store, fetchFrom(repo / ("s" + std::to_string(i))),
                     {.product = "", .now = std::time(nullptr)});
    // Both branches below check the kept versions, including after a refusal.
    const Status status = client.refresh();
    if (s.steps[i].error) {
      ASSERT_FALSE(status.ok());
      // The expected error is a substring, since the full message may carry more context around
      // it.
      EXPECT_NE(status.error().message().find(s.steps[i].error), std::string::npos)
          << status.error().message();
    } else {
      ASSERT_TRUE(status.ok()) << status.error().message();
    }
    // Checked after failures too. A refused start must keep what was trusted before it, and this
    // shows how far it got. For example, a tampered targets file on a new install keeps {1, 2, 2,
    // 0}: the timestamp and snapshot were stored before the targets were refused.
    EXPECT_EQ(keptVersions(store), s.steps[i].kept);
  }
}

TEST(TufClient, FollowsTheRepositoryAndRefusesWhatTheFrameworkRefuses) {
  // Two root keys with a threshold of one, so rotation scenarios can sign with either key or raise
  // the threshold.
  const std::string init = "init rootKeys=2 rootThreshold=1";
  // Kept versions show the rules. After two timestamp publishes the store holds timestamp 3, and a
  // later version 2 is refused. An expired new root is still stored as version 2. Rotating a
  // stolen key through a new root lets a lower version, 4 after 1000, be trusted again. Re-serving
  // the version already kept succeeds.
  const Scenario scenarios[] = {
      {"a new install, then a release",
       init,
       {{{}, nullptr, {1, 1, 1, 1}}, {{"publish"}, nullptr, {1, 2, 2, 2}}}},
      {"a repository without consistent snapshots",
       "init consistent=0",
       {{{}, nullptr, {1, 1, 1, 1}}, {{"publish"}, nullptr, {1, 2, 2, 2}}}},
      {"root rotated three times, to new keys and a higher threshold",
       init,
       {{{"rotate root", "root", "rotate root keys=3", "threshold root 2", "root", "root",
          "publish"},
         nullptr,
         {4, 2, 2, 2}}}},
      {"a new root not signed by the old root's keys",
       init,
       {{{"rotate root", "orphan", "root"},
         "2.root.json, by the keys of root version 1: root metadata is signed by 0 of the 1 keys",
         {1, 0, 0, 0}}}},
      {"a new root short of its own threshold",
       init,
       {{{"rotate root keys=2", "threshold root 2", "signwith root 1", "root"},
         "2.root.json, by its own keys: root metadata is signed by 1 of the 2 keys",
         {1, 0, 0, 0}}}},
      {"a root file of another version",
       init,
       {{{"version root 3", "root", "copy 3.root.json 2.root.json"},
         "2.root.json holds root version 3",
         {1, 0, 0, 0}}}},
      {"an expired root",
       init,
       {{{"expire root on", "root"},
         "root metadata version 2 expired on 2001-01-01",
         {2, 0, 0, 0}}}},
      {"a timestamp rolled back",
       init,
       {{{"publish timestamp", "publish timestamp"}, nullptr, {1, 3, 1, 1}},
        {{"version timestamp 2", "publish timestamp"},
         "timestamp metadata version 2 is older than version 3 trusted here",
         {1, 3, 1, 1}}}},
      {"a timestamp naming an older snapshot",
       init,
       {{{"publish"}, nullptr, {1, 2, 2, 2}},
        {{"version snapshot 1", "publish snapshot timestamp"},
         "timestamp metadata names snapshot version 1, older than version 2 trusted here",
         {1, 2, 2, 2}}}},
      {"a snapshot naming older targets",
       init,
       {{{"publish"}, nullptr, {1, 2, 2, 2}},
        {{"version targets 1", "publish"},
         "snapshot metadata names targets.json version 1, older than version 2 trusted here",
         {1, 3, 2, 2}}}},
      {"mix and match: the targets of another release under the listed name",
       init,
       {{{"publish", "copy 1.targets.json 2.targets.json"},
         "2.targets.json holds targets version 1, not the version 2 the snapshot names",
         {1, 2, 2, 0}}}},
      {"mix and match: a snapshot that does not match the timestamp's hash",
       init,
       {{{"metahashes on", "publish", "edit 2.snapshot.json 2100-01-01 2100-01-02"},
         "2.snapshot.json does not match its sha256 hash",
         {1, 2, 0, 0}}}},
      {"a tampered targets file",
       init,
       {{{"publish", "edit 2.targets.json manifest-linux manifest-linuz"},
         "targets metadata is signed by 0 of the 1 keys",
         {1, 2, 2, 0}}}},
      {"a freeze: the timestamp expired",
       init,
       {{{"expire timestamp on", "publish timestamp"},
         "timestamp metadata version 2 expired on 2001-01-01T00:00:00Z",
         {1, 2, 0, 0}}}},
      {"an expired snapshot",
       init,
       {{{"expire snapshot on", "publish"}, "snapshot metadata version 2 expired", {1, 2, 0, 0}}}},
      {"expired targets",
       init,
       {{{"expire targets on", "publish"}, "targets metadata version 2 expired", {1, 2, 2, 0}}}},
      {"a timestamp short of its threshold",
       init,
       {{{"addkey timestamp", "threshold timestamp 2", "signwith timestamp 1", "root", "publish"},
         "timestamp metadata is signed by 1 of the 2 keys it needs",
         {2, 0, 0, 0}}}},
      {"a fast-forward by a stolen timestamp key, recovered by rotating it",
       init,
       {{{"version timestamp 1000", "publish timestamp"}, nullptr, {1, 1000, 1, 1}},
        {{"version timestamp 3", "publish"},
         "timestamp metadata version 3 is older than version 1000 trusted here",
         {1, 1000, 1, 1}},
        {{"rotate timestamp", "root", "publish timestamp"}, nullptr, {2, 4, 2, 2}}}},
      {"a fast-forward by a stolen snapshot key, recovered by rotating it",
       init,
       {{{"version snapshot 1000", "publish snapshot timestamp"}, nullptr, {1, 2, 1000, 1}},
        {{"version snapshot 3", "publish"},
         "timestamp metadata names snapshot version 3, older than version 1000 trusted here",
         {1, 2, 1000, 1}},
        {{"rotate snapshot", "root", "publish"}, nullptr, {2, 4, 4, 3}}}},
      {"targets signed with a leaked key after it was rotated out",
       init,
       {{{"keep targets leaked", "rotate targets", "root", "publish"}, nullptr, {2, 2, 2, 2}},
        {{"signwith targets leaked", "publish"},
         "targets metadata is signed by 0 of the 1 keys it needs",
         {2, 3, 3, 2}}}},
      {"a new timestamp with the version already kept",
       init,
       {{{"publish timestamp"}, nullptr, {1, 2, 1, 1}},
        {{"version timestamp 2", "publish snapshot timestamp"}, nullptr, {1, 2, 1, 1}}}},
  };
  // The scenarios run in turn; each builds its own repository and install folder.
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    runScenario(s);
  }
}

// In each case one file is too long. The client's last request must be for that file, capped at
// the expected length, and the fetch's "more than" error must reach the refresh's message.
TEST(TufClient, FetchesEachFileNoLongerThanItMayBe) {
  const struct {
    const char* name;
    std::vector<std::string> commands;
    // A maxLength of 0 here stands for the length the timestamp lists, which is known only once
    // the repository is written.
    Request refused;  // the request whose file is too long
  } cases[] = {
      {"an endless timestamp",
       {"pad timestamp.json 100000"},
       {"timestamp.json", kMaxTimestampBytes}},
      {"an endless root", {"root", "pad 2.root.json 600000"}, {"2.root.json", kMaxRootBytes}},
      {"a snapshot longer than the timestamp says",
       {"metahashes on", "publish", "pad 2.snapshot.json 10"},
       {"2.snapshot.json", 0}},
      {"an endless snapshot of no listed length",
       {"publish", "pad 2.snapshot.json 300000"},
       {"2.snapshot.json", kMaxSnapshotBytes}},
      {"an endless targets of no listed length",
       {"publish", "pad 2.targets.json 5000000"},
       {"2.targets.json", kMaxTargetsBytes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo, install;
    // A plain "init" repository, then the case's changes, all served as the single folder s.
    std::vector<std::string> commands = {"init"};
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    commands.push_back("serve s");
    test::writeTufRepository(repo.path(), commands);
    std::vector<Request> log;
    TufClient client(test::readFile(repo / "initial-root.json").value(),
                     TufStore(install / ".tovin-tuf"), fetchFrom(repo / "s", &log),
                     {.product = "", .now = std::time(nullptr)});
    const Status status = client.refresh();
    ASSERT_FALSE(status.ok());
    // Checked first so that log.back() below never reads an empty vector.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().name, c.refused.name);
    // Fixed caps apply to the timestamp and root and, with no listed length, to the snapshot and
    // targets. With "metahashes on" the timestamp lists the snapshot's length, and padding 10
    // bytes exceeds it.
    if (c.refused.maxLength != 0) {
      EXPECT_EQ(log.back().maxLength, c.refused.maxLength);
    } else {
      // The length the timestamp lists, a few bytes short of the file.
      EXPECT_LT(log.back().maxLength, kMaxSnapshotBytes);
    }
    EXPECT_NE(status.error().message().find("more than"), std::string::npos)
        << status.error().message();
  }
}

// A repository for product "game" with a second target listing no product. Each case refreshes
// from it and then asks for one target under a given launcher product.
TEST(TufClient, GivesATargetOnlyToItsProductAndChecksItsBytes) {
  TempDir repo;
  test::writeTufRepository(repo.path(), {"init product=game", "target other.txt hello product=none",
                                         "publish", "serve s"});
  const std::string root = test::readFile(repo / "initial-root.json").value();
  const struct {
    const char* name;
    const char* product;
    const char* target;
    const char* error;  // nullptr: given
  } cases[] = {
      {"the launcher's own product", "game", "manifest-linux.json", nullptr},
      {"a launcher of no product takes any", "", "manifest-linux.json", nullptr},
      {"another product's launcher", "other", "manifest-linux.json",
       "the target manifest-linux.json is for product game, not other"},
      {"a target of no product", "game", "other.txt", "the target other.txt names no product"},
      {"a target not listed", "", "missing.txt",
       "no target missing.txt in targets metadata version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh install each time, so metadata kept under one case's product cannot carry into the
    // next.
    TempDir install;
    TufClient client(root, TufStore(install / ".tovin-tuf"), fetchFrom(repo / "s"),
                     {.product = c.product, .now = std::time(nullptr)});
    ASSERT_TRUE(client.refresh().ok());
    Result<TufTarget> target = client.target(c.target);
    if (c.error) {
      ASSERT_FALSE(target.ok());
      EXPECT_NE(target.error().message().find(c.error), std::string::npos)
          << target.error().message();
      continue;
    }
    ASSERT_TRUE(target.ok()) << target.error().message();
    // The served file name puts the first listed hash's hex digest before the target name, and it
    // is read from the served targets folder.
    EXPECT_EQ(target->fileName, target->hashes.front().second + ".manifest-linux.json");
    const std::optional<std::string> bytes =
        test::readFile(repo / ("s/targets/" + target->fileName));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(checkTufTarget(*target, *bytes).ok());
    // One extra byte changes the length. The flipped copy keeps the length but changes the bytes,
    // so the hash check is what refuses it.
    EXPECT_FALSE(checkTufTarget(*target, *bytes + " ").ok());
    std::string flipped = *bytes;
    // XOR with 1 flips the low bit of the first byte, changing its content but not its size.
    flipped[0] ^= 1;
    const Status status = checkTufTarget(*target, flipped);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message().find("does not match its sha256 hash"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovin
