// The local check: digests of local files and the sorting of outdated entries into
// categories, against a small install folder on disk.
#include "update/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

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
      {"a million 'a' across many blocks", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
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
  UpdateSet categorize(const Manifest& manifest) const {
    return categorizeFilesForUpdate(manifest, install_);
  }

  // The install folder sits in a scratch folder of its own, so "../x" leads to a
  // place where nothing is.
  TempDir root_;
  const std::string install_ = root_.path() + "/Tovin";
};

TEST_F(CategorizeTest, EachEntryLandsInItsCategoryOrNone) {
  struct Case {
    const char* path;
    const char* hash;
    const char* category;  // "" when the entry is not listed
  };
  const Case kCases[] = {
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
  for (const Case& c : kCases) {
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

}  // namespace
}  // namespace tovin
