// The local check: digests of local files and the sorting of outdated entries into
// categories, against a small install folder on disk.
#include "release/check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "support/test_support.h"
#include "sys/disk.h"

namespace tovin {
namespace {

using test::TempDir;
using test::writeFile;

// Digests of the fixture's contents, computed independently of the launcher.
constexpr const char* kProgram = "1310ca2c8932dbd118668bd97442558a3e1f546b5e15c69699dfbd6024f548d8";
constexpr const char* kDbcA = "749b3895d5e8a49173dc7832025002ea5562ff52787624daa9ce830bee777399";
constexpr const char* kDbcTovin =
    "c7c2f7942cd008e0bf02900cd52a6f3089c1855439fadf1d46879d80ad19fd80";
constexpr const char* kCapsDbcA =
    "3a5e5bd4ada51d9ccf589b5b3a65a19cc213af9a1581b18810b9c489a51b543a";
constexpr const char* kResource =
    "5de95319f17467ed6dc58e4e0b16c1193a13b35d60dc48bcf06bf6b7beebbe6c";
constexpr const char* kResourceUpper =
    "5DE95319F17467ED6DC58E4E0B16C1193A13B35D60DC48BCF06BF6B7BEEBBE6C";
constexpr const char* kUserEdited =
    "0cb4fd16e02844d2526859bd18f2e2b82f8139769ffece5e1f3995cc0e0ba0c5";
constexpr const char* kWrong = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kMillionA =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string digestOf(const std::string& content) {
  return sha256Of(content)->hex();
}

TEST(CalculateFileHash, DigestOfWholeContent) {
  struct Case {
    const char* name;
    std::string content;
    const char* digest;
  };
  const Case kCases[] = {
      {"empty file", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"exactly one 32 KiB block",
       [] {
         std::string s;
         for (int i = 0; i < 128; ++i)
           for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
         return s;
       }(),
       "e11360251d1173650cdcd20f111d8f1ca2e412f572e8b36a4dc067121c1799b8"},
      {"a million 'a' across many blocks", std::string(1000000, 'a'), kMillionA},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f", c.content);
    Result<std::string> digest = calculateFileHash(dir / "f");
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST(CalculateFileHash, FollowsSymbolicLinks) {
  TempDir dir;
  writeFile(dir / "target", "abc");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  Result<std::string> digest = calculateFileHash(dir / "link");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CalculateFileHash, ErrorsOfOpeningAndReadingAsTheSystemGivesThem) {
  TempDir dir;
  writeFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "endless");
  struct Case {
    std::string path, message;
    int sysErrno;
  };
  const Case kCases[] = {
      {dir / "missing", "open " + dir / "missing" + ": No such file or directory", ENOENT},
      {dir / "file/below", "open " + dir / "file/below" + ": Not a directory", ENOTDIR},
      // A folder opens, and fails on the first read.
      {dir / "folder", "read " + dir / "folder" + ": Is a directory", EISDIR},
      // Neither may hold up the start: a pipe with no writer, a device without end.
      {dir / "pipe", "read " + dir / "pipe" + ": not a regular file", 0},
      {dir / "endless", "read " + dir / "endless" + ": not a regular file", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Result<std::string> digest = calculateFileHash(c.path);
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.error().message(), c.message);
    EXPECT_EQ(digest.error().sysErrno(), c.sysErrno);
  }
}

// The system would read such a path only up to the NUL and hash another file.
TEST(CalculateFileHash, APathWithANulByteNamesNoFile) {
  TempDir dir;
  writeFile(dir / "file", "x");
  const std::string path = dir / "file" + std::string(1, '\0') + "more";
  Result<std::string> digest = calculateFileHash(path);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().sysErrno(), EINVAL);
}

// A small install: the program, DBC files in both letter cases, a resource, a user's
// workspace, a folder where a file is expected, and links.
class CategorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(at("tovin"), "program", 0755);
    writeFile(at("dbc/a.dbc"), "dbc-a");
    writeFile(at("dbc/tovin"), "dbc-tovin");
    writeFile(at("DBC/a.dbc"), "DBC-a");
    writeFile(at("resources/r.txt"), "resource");
    writeFile(at("workspace/a.cfg"), "user-edited");
    writeFile(at("workspace/file.cfg"), "x");
    std::filesystem::create_directories(at("workspace/sub"));
    std::filesystem::create_directories(at("other/folder"));
    ::mkfifo(at("other/pipe").c_str(), 0644);
    std::filesystem::create_directories(at("notes"));
    std::filesystem::create_symlink("../resources/r.txt", at("notes/readme.txt"));
    std::filesystem::create_symlink("nowhere", at("workspace/dangling"));
    std::filesystem::create_symlink("nowhere", at("dangling"));
  }

  std::string at(const std::string& relative) const { return install_ + "/" + relative; }
  // The check with the files hashed on one thread, and the same check on pools of other
  // sizes and kinds, the machine's own included, which must all agree with it.
  UpdateSet categorize(const Manifest& manifest) const {
    const UpdateSet alone = categorizeFilesForUpdate(manifest, install_, {.threads = 1});
    for (const HashPool pool : kPools) {
      EXPECT_EQ(categorizeFilesForUpdate(manifest, install_, pool), alone)
          << "on " << pool.threads << " threads, disk reads taking turns "
          << pool.diskReadsTakeTurns;
    }
    EXPECT_EQ(categorizeFilesForUpdate(manifest, install_), alone) << "on the machine's pool";
    return alone;
  }
  static constexpr HashPool kPools[] = {
      {.threads = 2}, {.threads = 3, .diskReadsTakeTurns = true}, {.threads = 8}};

  struct Case {
    const char* path;
    const char* hash;
    const char* category;  // "" when the entry is not listed
  };
  static const std::vector<Case>& cases();

  // The install folder sits in a scratch folder of its own, so "../x" leads to a
  // place where nothing is.
  TempDir root_;
  const std::string install_ = root_.path() + "/Tovin";
};

const std::vector<CategorizeTest::Case>& CategorizeTest::cases() {
  static const std::vector<Case> kCases = {
      {"tovin", kProgram, ""},
      {"tovin", kWrong, "Exe File"},
      {"linux/tovin", kProgram, ""},
      {"linux/tovin", kWrong, "Exe File"},
      // The name rule wins over the folder rules.
      {"dbc/tovin", kWrong, "Exe File"},
      {"dbc/tovin", kDbcTovin, ""},
      {"dbc/a.dbc", kDbcA, ""},
      {"dbc/a.dbc", kWrong, "DBC Files"},
      {"dbc/missing.dbc", kDbcA, "DBC Files"},
      // Prefixes are tested on Path as sent: letter case counts, "linux/" is not removed.
      {"DBC/a.dbc", kWrong, "Other Files"},
      {"DBC/a.dbc", kCapsDbcA, ""},
      {"linux/dbc/a.dbc", kWrong, "Other Files"},
      {"linux/dbc/a.dbc", kDbcA, ""},
      {"resources/r.txt", kResource, ""},
      {"resources/r.txt", kWrong, "Resource Files"},
      // Byte-exact comparison: capitals never match, an empty Hash never matches.
      {"resources/r.txt", kResourceUpper, "Resource Files"},
      {"resources/r.txt", "", "Resource Files"},
      {"notes/readme.txt", kResource, ""},
      {"dangling", kResource, "Other Files"},
      {"other/folder", kWrong, "Other Files"},
      {"other/pipe", kWrong, "Other Files"},
      {"workspace", kWrong, "Other Files"},
      {"Workspace/x", kWrong, "Other Files"},
      // Workspace files count only when nothing is there, whatever their content.
      {"workspace/a.cfg", kWrong, ""},
      {"workspace/a.cfg", kUserEdited, ""},
      {"workspace/missing.cfg", kWrong, "Workspace Files"},
      {"workspace/tovin", kWrong, "Workspace Files"},
      {"workspace/sub", kWrong, ""},
      {"workspace/file.cfg/below", kWrong, ""},
      {"workspace/dangling", kWrong, "Workspace Files"},
      {"linux/workspace/missing.cfg", kWrong, "Other Files"},
      // Refused by getLocalPath: never examined, never listed (none of these exist).
      {"", kWrong, ""},
      {"linux/", kWrong, ""},
      {"../outside", kWrong, ""},
      {"dbc/../../outside", kWrong, ""},
      {"../Tovin2/a", kWrong, ""},
  };
  return kCases;
}

TEST_F(CategorizeTest, EachEntryLandsInItsCategoryOrNone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string("Path \"") + c.path + "\" Hash \"" + c.hash + "\"");
    const FileEntry entry{c.path, c.hash};
    UpdateSet expected;
    if (*c.category) expected[c.category] = {entry};
    EXPECT_EQ(categorize({entry}), expected);
  }
}

// The system would read or query such a path only up to the NUL, at another file.
TEST_F(CategorizeTest, APathWithANulByteIsNeverTakenForTheFileItsPrefixNames) {
  struct Case {
    std::string path;
    const char* category;  // "" when listed nowhere
  };
  const Case kCases[] = {
      {std::string("dbc/a.dbc") + '\0', "DBC Files"},
      // Its status cannot be queried: that is no "nothing there", so it is not offered,
      // whether or not the text before the NUL names an existing file.
      {std::string("workspace/a.cfg") + '\0' + "x", ""},
      {std::string("workspace/missing.cfg") + '\0' + "x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.substr(0, c.path.find('\0')));
    const FileEntry entry{c.path, kDbcA};
    UpdateSet expected;
    if (*c.category) expected[c.category] = {entry};
    EXPECT_EQ(categorize({entry}), expected);
  }
}

TEST_F(CategorizeTest, WholeManifests) {
  const FileEntry a{"resources/a", kWrong}, b{"dbc/b", kWrong}, c{"resources/c", kWrong};
  const FileEntry exe{"tovin", kWrong}, ws{"workspace/new", kWrong}, other{"x/y", kWrong};
  struct Case {
    const char* name;
    Manifest manifest;
    UpdateSet expected;
  };
  const Case kCases[] = {
      {"empty manifest", {}, {}},
      {"everything current",
       {{"tovin", kProgram}, {"dbc/a.dbc", kDbcA}, {"workspace/a.cfg", kWrong}},
       {}},
      {"manifest order within a category",
       {a, b, c},
       {{"Resource Files", {a, c}}, {"DBC Files", {b}}}},
      {"a duplicate is examined, and listed, twice", {b, b}, {{"DBC Files", {b, b}}}},
      {"all five categories",
       {other, ws, c, b, exe},
       {{"Exe File", {exe}},
        {"DBC Files", {b}},
        {"Resource Files", {c}},
        {"Workspace Files", {ws}},
        {"Other Files", {other}}}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(categorize(k.manifest), k.expected);
  }
}

TEST_F(CategorizeTest, ChangesNothingOnDisk) {
  auto snapshot = [&] {
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      entries.push_back(e.path().string() + " " +
                        std::to_string(test::fileMode(e.path().string())));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto before = snapshot();
  categorize({{"tovin", kWrong},
              {"new/folder/file", kWrong},
              {"workspace/n/m", kWrong},
              {"../outside/x", kWrong}});
  EXPECT_EQ(snapshot(), before);
}

// Every case of the table in one manifest, three times over, so that entries are
// examined at the same time on different threads: each lands where it lands alone, and
// every category keeps manifest order.
TEST_F(CategorizeTest, TheWholeTableAsOneManifest) {
  Manifest manifest;
  UpdateSet expected;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases()) {
      manifest.push_back({c.path, c.hash});
      if (*c.category) expected[c.category].push_back(manifest.back());
    }
  }
  EXPECT_EQ(categorize(manifest), expected);
}

// Far more entries than threads, each quickly done: current, outdated and missing files
// mixed in every category. No thread of the check is left once it returns.
TEST_F(CategorizeTest, ThousandsOfTinyFiles) {
  struct Folder {
    const char* prefix;
    const char* category;
  };
  const Folder kFolders[] = {{"dbc/", "DBC Files"},
                             {"resources/", "Resource Files"},
                             {"data/", "Other Files"},
                             {"workspace/", "Workspace Files"}};
  Manifest manifest;
  UpdateSet expected;
  for (int i = 0; i < 3000; ++i) {
    const Folder& folder = kFolders[i % 4];
    const std::string path = folder.prefix + std::to_string(i);
    const bool missing = i % 11 == 0, wrong = i % 7 == 0;
    if (!missing) writeFile(at(path), std::to_string(i));
    manifest.push_back({path, wrong ? kWrong : digestOf(std::to_string(i))});
    const bool workspace = i % 4 == 3;
    if (workspace ? missing : missing || wrong)
      expected[folder.category].push_back(manifest.back());
  }
  const size_t threadsBefore = test::threadCount();
  EXPECT_EQ(categorize(manifest), expected);
  EXPECT_TRUE(test::threadsBackTo(threadsBefore));
}

// A file renamed over again and again while it is hashed: the check reads one whole
// version or the other, and the entries around it keep their outcome.
TEST_F(CategorizeTest, AFileReplacedWhileItIsRead) {
  const std::string current(4 << 20, 'a'), other(4 << 20, 'b');
  writeFile(root_ / "current", current);
  writeFile(root_ / "other", other);
  writeFile(at("resources/big"), current);
  const FileEntry big{"resources/big", digestOf(current)}, dbc{"dbc/a.dbc", kWrong};
  const Manifest manifest = {dbc, big, {"resources/r.txt", kResource}, big, {"tovin", kProgram}};
  std::atomic<bool> stop = false;
  std::jthread replacer([&] {
    std::error_code ec;
    for (int n = 0; !stop; ++n) {
      const std::string next = root_ / "next";
      std::filesystem::copy_file(root_ / (n % 2 == 0 ? "other" : "current"), next,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      std::filesystem::rename(next, at("resources/big"), ec);
    }
  });
  for (int round = 0; round < 20; ++round) {
    UpdateSet found = categorizeFilesForUpdate(manifest, install_, {.threads = 4});
    EXPECT_EQ(found["DBC Files"], std::vector<FileEntry>{dbc});
    for (const FileEntry& entry : found["Resource Files"]) EXPECT_EQ(entry, big);
    EXPECT_LE(found["Resource Files"].size(), 2u);
    found.erase("DBC Files");
    found.erase("Resource Files");
    EXPECT_TRUE(found.empty());
  }
  stop = true;
  replacer.join();
  writeFile(at("resources/big"), current);
  EXPECT_EQ(categorize(manifest), (UpdateSet{{"DBC Files", {dbc}}}));
}

// A file system whose "broken" file fails with EIO after its first 500,000 bytes, and
// whose "good" file reads whole: 1,000,000 'a' bytes each (tests/support/faulty_fs).
class FaultyDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.emplace(std::vector<std::string>{FAULTY_FS_PATH, mount_.path(), "-f", "-s"});
    const bool mounted = test::waitFor([&] {
      struct stat st;
      return ::stat((mount_ / "good").c_str(), &st) == 0;
    });
    if (!mounted) {
      fs_->wait(std::chrono::seconds(1));
      FAIL() << "faulty_fs did not mount: " << fs_->stderrText();
    }
  }
  void TearDown() override {
    ::kill(fs_->pid(), SIGTERM);
    fs_->wait();
    // Left mounted only if it died first; the scratch folder cannot go before it does.
    ::umount2(mount_.path().c_str(), MNT_DETACH);
  }

  TempDir mount_;
  std::optional<test::Child> fs_;
};

TEST_F(FaultyDiskTest, AFileThatFailsPartWayIsOutdatedAndTheOthersKeepTheirOutcome) {
  const std::string brokenPath = mount_ / "broken";
  Result<std::string> digest = calculateFileHash(brokenPath);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "read " + brokenPath + ": Input/output error");
  EXPECT_EQ(digest.error().sysErrno(), EIO);
  digest = calculateFileHash(mount_ / "good");
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, kMillionA);

  // Also listed when its Hash is the digest of what could be read: a failed read is
  // never taken for the end of the file.
  const FileEntry broken{"broken", kMillionA}, good{"good", kMillionA};
  const FileEntry readablePart{"broken", digestOf(std::string(500000, 'a'))};
  const Manifest manifest = {broken, good, readablePart, good, broken, good};
  const UpdateSet expected = {{"Other Files", {broken, readablePart, broken}}};
  // Files of this file system never count as cached: their reads take turns.
  for (const HashPool pool : {HashPool{.threads = 1}, HashPool{.threads = 4},
                              HashPool{.threads = 4, .diskReadsTakeTurns = true}}) {
    SCOPED_TRACE(std::to_string(pool.threads) + " threads");
    EXPECT_EQ(categorizeFilesForUpdate(manifest, mount_.path(), pool), expected);
  }
}

// What the kernel says about the disk, as util-linux reads it: on a rotational one,
// reads that reach the disk take turns. Every core the process may use, up to the cap.
// The disk is found by the file system's device number, as lsblk lists the block devices,
// and only where that names none (btrfs, tmpfs) by the mount table: in a chroot whose '/'
// is not a mount point, the table has no entry for '/'.
TEST(HashPoolFor, TheUsableCoresUpToTheCapAndTurnsOnARotationalDisk) {
  const test::Outcome cores = test::runToEnd({"/usr/bin/nproc"});
  ASSERT_EQ(cores.status, 0);
  const size_t usable = std::stoul(cores.out);
  const test::Outcome devices = test::runToEnd({"/usr/bin/lsblk", "-rno", "MAJ:MIN,ROTA"});
  TempDir dir;
  for (const std::string& path : {dir.path(), std::string("/"), std::string("/dev/shm"),
                                  std::string("/proc"), dir / "missing"}) {
    SCOPED_TRACE(path);
    std::optional<bool> rotational;
    const test::Outcome number = test::runToEnd({"/usr/bin/stat", "-c", "%Hd:%Ld", path});
    if (number.status == 0 && devices.status == 0) {
      const std::string id = number.out.substr(0, number.out.find('\n'));
      std::istringstream listed(devices.out);
      for (std::string device, rota; listed >> device >> rota;) {
        if (device == id) rotational = rota == "1";
      }
    }
    if (number.status == 0 && !rotational) {
      const test::Outcome source =
          test::runToEnd({"/usr/bin/findmnt", "-no", "SOURCE", "-T", path});
      const std::string device = source.out.substr(0, source.out.find_first_of("[\n"));
      if (source.status == 0 && device.starts_with("/dev/")) {
        const test::Outcome rota = test::runToEnd({"/usr/bin/lsblk", "-dno", "ROTA", device});
        if (rota.status == 0) rotational = rota.out.find('1') != std::string::npos;
      }
    }
    EXPECT_EQ(onRotationalDisk(path), rotational);
    const HashPool pool = hashPoolFor(path);
    EXPECT_EQ(pool.threads, std::min(usable, kMaxHashThreads));
    EXPECT_EQ(pool.diskReadsTakeTurns, rotational.value_or(false));
  }
}

}  // namespace
}  // namespace tovin
