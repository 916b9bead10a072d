#include "fs/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fs/paths.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::listDir;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Puts a file in place through PendingFile with an old file at the target or none, with
// and without replacing: what the target then holds, and that no temporary name is left.
TEST(PendingFileTest, CommitReplacesOrRefuses) {
  struct Case {
    const char* name;
    bool oldFile;
    bool replace;
    int wantErrno;  // 0: committed
    const char* wantTarget;
  };
  const Case kCases[] = {
      {"new name", false, true, 0, "new"},
      {"over an old file", true, true, 0, "new"},
      {"new name, no replacing", false, false, 0, "new"},
      {"old file kept", true, false, EEXIST, "old"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "target";
    if (c.oldFile) writeFile(target, "old");
    {
      Result<PendingFile> file = PendingFile::create(dir / ".pending");
      ASSERT_TRUE(file.ok()) << file.error().message();
      ASSERT_TRUE(file->write("new").ok());
      ASSERT_TRUE(file->finish().ok());
      Status committed = file->commit(target, c.replace);
      EXPECT_EQ(committed.ok() ? 0 : committed.error().sysErrno(), c.wantErrno);
    }
    EXPECT_EQ(readFile(target), c.wantTarget);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
  }
}

TEST(PendingFileTest, NameGoesUnlessAbandoned) {
  TempDir dir;
  const std::string temp = dir / ".pending";
  // Handed to a new owner, the file outlives the first and goes with the second.
  std::optional<PendingFile> owner;
  {
    Result<PendingFile> file = PendingFile::create(temp);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("half").ok());
    owner.emplace(std::move(*file));
  }
  EXPECT_EQ(readFile(temp), "half");
  owner.reset();
  EXPECT_FALSE(readFile(temp).has_value());

  // Abandoned, the name is someone else's now: whatever it leads to stays.
  {
    Result<PendingFile> file = PendingFile::create(temp);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(::unlink(temp.c_str()), 0);
    writeFile(temp, "another's");
    file->abandon();
  }
  EXPECT_EQ(readFile(temp), "another's");
}

TEST(PendingFileTest, NeverOpensAnExistingName) {
  TempDir dir;
  const std::string temp = dir / ".pending";
  writeFile(temp, "someone's");
  Result<PendingFile> file = PendingFile::create(temp);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().sysErrno(), EEXIST);
  EXPECT_EQ(file.error().kind(), ErrorKind::Disk);
  EXPECT_NE(file.error().message().find("open " + temp), std::string::npos);
  EXPECT_EQ(readFile(temp), "someone's");
}

TEST(WriteFileAtomicallyTest, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  const mode_t oldMask = ::umask(077);
  const Status exact = writeFileAtomically(dir / "exact", "x", true, 0644);
  const Status masked = writeFileAtomically(dir / "masked", "x");
  ::umask(oldMask);
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(masked.ok());
  EXPECT_EQ(test::fileMode(dir / "exact"), 0644u);
  EXPECT_EQ(test::fileMode(dir / "masked"), 0600u);
}

TEST(WriteFileAtomicallyTest, FailureLeavesNothingBehind) {
  TempDir dir;
  writeFile(dir / "kept", "old");
  Status refused = writeFileAtomically(dir / "kept", "new", /*replace=*/false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sysErrno(), EEXIST);
  EXPECT_EQ(refused.error().message().rfind("create " + (dir / "kept"), 0), 0u)
      << refused.error().message();

  // A folder at the target: the rename fails, and names both ends.
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  writeFile(dir / "folder/inside", "");
  Status blocked = writeFileAtomically(dir / "folder", "new");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("rename ", 0), 0u) << blocked.error().message();
  EXPECT_EQ(readFile(dir / "kept"), "old");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"folder", "kept"}));
}

}  // namespace
}  // namespace tovin

namespace tovin {
namespace {

// One recogniser for every temporary name a launcher or the tool has left behind: what
// removeStaleDownloads and gc sweep, and nothing a release may hold.
TEST(TemporaryNames, OursOfEveryReleaseAndNothingElse) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case kCases[] = {
      {".tovin-download-Ab3dEf6hIj9L", true},
      {".tovin-download-Ab3dEf6hIj9", false},
      {".tovin-download-Ab3dEf6hIj9L0", false},
      {".tovin-download-Ab3dEf6hIj9-", false},
      {"tovin-download-Ab3dEf6hIj9L", false},
      {".tovin-partial-" + std::string(40, 'a'), true},
      {".tovin-partial-" + std::string(39, 'a'), false},
      {".tovin-partial-" + std::string(40, 'A'), false},
      {".tovin-release.tmp-4242", true},
      {std::string(64, 'e') + ".tmp-7", true},
      // A player's own file of that shape, beside the game's files, is the player's.
      {"save.tmp-4242", false},
      {std::string(63, 'e') + ".tmp-7", false},
      {".tovin-release.tmp-", false},
      {".tmp-4242", false},
      {"notes.tmp-4242x", false},
      {"a.tmp-txt", false},
      {".tovin-release", false},
      {"game.pak", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTemporaryName(c.name), c.want);
  }
}

TEST(TemporaryNames, MadeBesideTheTargetAndRecognised) {
  TempDir dir;
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    Result<PendingFile> file = PendingFile::createBeside(dir / "sub/../target");
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(parentDir(file->path()), dir.path());
    seen.push_back(lastElement(file->path()));
    EXPECT_TRUE(isTemporaryName(seen.back())) << seen.back();
    file->abandon();
  }
  EXPECT_NE(seen[0], seen[1]);
}

}  // namespace
}  // namespace tovin
