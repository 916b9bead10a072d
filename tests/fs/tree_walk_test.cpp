/*
 * Tests walkTree by building small trees in a TempDir and walking them with a visitor that records
 * each entry it is given. The visitor returns kGoOn, kSkipFolder or an Error for each entry, and
 * the tests check both what it saw and the Status the walk ends with. Recorded names are sorted
 * before they are compared, because only a folder coming before its contents is fixed, not the
 * order of siblings.
 */
#include "fs/tree_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tovin {
namespace {

using test::TempDir;
using test::writeFile;

// Every entry once, each folder before its contents, a link described and not followed, a
// folder left out when asked, and the entry's path as the root's joined with its relative.
TEST(WalkTree, EveryEntryOnceParentsFirstLinksNotFollowed) {
  TempDir dir;
  writeFile(dir / "a/b/file", "x");
  writeFile(dir / "a/top", "x");
  writeFile(dir / "skipped/inside", "x");
  // The link names a relative target, a, inside the temp folder. The walk must report it as a link
  // and never descend through it, so no link/... entry may appear.
  ASSERT_EQ(::symlink("a", (dir / "link").c_str()), 0);
  std::vector<std::string> seen;
  // The root is given with a trailing slash, so the EXPECT below checks that path is the root
  // joined to relative by a single slash, with no doubled slash.
  const Status walked = walkTree(dir.path() + "/", [&](const TreeEntry& e) -> Result<WalkStep> {
    EXPECT_EQ(e.path, dir.path() + "/" + e.relative);
    EXPECT_EQ(e.statErrno, 0);
    // Each name is tagged by its stat type (@ for a link, / for a folder, nothing for a file), so
    // one sorted list checks both names and kinds.
    seen.push_back(e.relative + (S_ISLNK(e.st.st_mode) ? "@" : S_ISDIR(e.st.st_mode) ? "/" : ""));
    // Skipping the folder still reports skipped itself, but skipped/inside must never reach the
    // visitor.
    return e.relative == "skipped" ? WalkStep::kSkipFolder : WalkStep::kGoOn;
  });
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  // Position in visit order, read before the sort below discards that order.
  auto at = [&](const std::string& s) {
    return std::find(seen.begin(), seen.end(), s) - seen.begin();
  };
  EXPECT_LT(at("a/"), at("a/b/"));
  EXPECT_LT(at("a/b/"), at("a/b/file"));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a/", "a/b/", "a/b/file", "a/top", "link@", "skipped/"}));
}

// A root that is a link to a folder (a site's `current`) is walked as that folder; the
// links below it still are not followed.
TEST(WalkTree, ARootThatIsALinkIsTheFolderItNames) {
  TempDir dir;
  writeFile(dir / "releases/1/data/file", "x");
  ASSERT_EQ(::symlink("releases/1", (dir / "current").c_str()), 0);
  // up points at .., back into releases. Following it would walk the tree again, so it must show
  // only as up@.
  ASSERT_EQ(::symlink("..", (dir / "releases/1/up").c_str()), 0);
  std::vector<std::string> seen;
  const Status walked = walkTree(dir / "current", [&](const TreeEntry& e) -> Result<WalkStep> {
    seen.push_back(e.relative + (S_ISLNK(e.st.st_mode) ? "@" : ""));
    return WalkStep::kGoOn;
  });
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  std::sort(seen.begin(), seen.end());
  // Relative names start at the link root, with no releases/1 prefix from where it resolves.
  EXPECT_EQ(seen, (std::vector<std::string>{"data", "data/file", "up@"}));
}

TEST(WalkTree, FailuresEndTheWalkWithTheirError) {
  TempDir dir;
  writeFile(dir / "locked/inside", "x");
  ::chmod((dir / "locked").c_str(), 0);
  // Root ignores mode 0 and can read locked, so for root the EACCES case expects nothing.
  const bool privileged = ::geteuid() == 0;
  struct Case {
    std::string root;
    int wantErrno;
    std::string wantMessage;
  };
  // A missing root fails when it is opened. A readable root fails only on reaching locked, and the
  // message names locked, not the root.
  const Case kCases[] = {
      {dir / "none", ENOENT, "open " + (dir / "none") + ": No such file or directory"},
      {dir.path(), privileged ? 0 : EACCES, "open " + (dir / "locked") + ": Permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root);
    const Status walked =
        walkTree(c.root, [](const TreeEntry&) -> Result<WalkStep> { return WalkStep::kGoOn; });
    // The walk still runs for root; only its result goes unchecked.
    if (c.wantErrno == 0) continue;
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().sysErrno(), c.wantErrno);
    EXPECT_EQ(walked.error().message(), c.wantMessage);
  }
  // An Error returned by the visitor ends the walk and comes back with its message untouched, with
  // no path added.
  const Status stopped = walkTree(
      dir.path(), [](const TreeEntry&) -> Result<WalkStep> { return Error("the visitor's own"); });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "the visitor's own");
}

}  // namespace
}  // namespace tovin
