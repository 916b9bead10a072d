// The install folder's record of the release installed: read strictly, raised only, and
// replaced in one step.
#include "release/installed_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace tovin {
namespace {

using test::TempDir;

TEST(InstalledRelease, ReadsOnlyARecordItWrote) {
  const struct {
    const char* name;
    std::optional<std::string> record;  // nullopt: no file
    std::string error;                  // how the error begins; empty: reads `sequence`
    uint64_t sequence = 0;
  } cases[] = {
      {"no record", std::nullopt, ""},
      {"a release", "42\n", "", 42},
      {"the largest release", "18446744073709551615\n", "", 18446744073709551615ull},
      {"empty", "", "unreadable record of the installed release: "},
      {"no newline", "42", "unreadable record of the installed release: "},
      {"a leading zero", "042\n", "unreadable record of the installed release: "},
      {"beyond 64 bits", "18446744073709551616\n", "unreadable record of the installed release: "},
      {"a number in a long file", "42\n" + std::string(100, ' '),
       "unreadable record of the installed release: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    if (c.record) test::writeFile(install / ".tovin-release", *c.record);
    Result<uint64_t> read = readInstalledRelease(install.path());
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(*read, c.sequence);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
    }
  }
  TempDir install;
  ASSERT_EQ(::mkdir((install / ".tovin-release").c_str(), 0755), 0);
  EXPECT_FALSE(readInstalledRelease(install.path()).ok()) << "a folder in its place";
}

TEST(InstalledRelease, RecordsOnlyAHigherReleaseAndLeavesNothingElse) {
  TempDir install;
  test::writeFile(install / "tovin", "program");
  for (const auto& [record, expected] : std::vector<std::pair<uint64_t, std::string>>{
           {5, "5\n"}, {5, "5\n"}, {3, "5\n"}, {6, "6\n"}}) {
    SCOPED_TRACE(record);
    ASSERT_TRUE(recordInstalledRelease(install.path(), record).ok());
    EXPECT_EQ(test::readFile(install / ".tovin-release"), expected);
  }
  EXPECT_EQ(test::listDir(install.path()), (std::vector<std::string>{".tovin-release", "tovin"}));
  // A record that cannot be read is replaced by a good one.
  test::writeFile(install / ".tovin-release", "garbage");
  ASSERT_TRUE(recordInstalledRelease(install.path(), 2).ok());
  EXPECT_EQ(test::readFile(install / ".tovin-release"), "2\n");
  // Nowhere to write: an error, and nothing changed.
  EXPECT_FALSE(recordInstalledRelease(install / "missing", 7).ok());
}

}  // namespace
}  // namespace tovin
