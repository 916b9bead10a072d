/*
 * Checks the path helpers against worked cases: how paths are cleaned, joined and split, how a
 * remote name maps into an install folder, which kinds of path count as an existing file, how
 * folders are made, and how an executable's link is read. A replaced global operator new adds
 * every requested byte to one counter. A test reads that counter before and after a single call,
 * so it can bound what that call allocated. The counter is only meaningful in builds where
 * TOVIN_COUNTS_ALLOCATIONS is 1.
 */
#include "fs/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "support/test_support.h"

// Every byte this test program asks of operator new, so that a test can bound what one
// call allocates. The sanitizers bring allocators of their own, which a replaced operator
// new would bypass: there the bound is not measured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVIN_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVIN_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef TOVIN_COUNTS_ALLOCATIONS
// No sanitizer branch set the macro, so counting is on; #ifndef lets a 0 set by either branch
// above win.
#define TOVIN_COUNTS_ALLOCATIONS 1
#endif

namespace {
// Atomic because operator new may run on any thread; it only grows, so readers take the difference
// of two reads.
std::atomic<size_t> allocatedBytes = 0;
}  // namespace

#if TOVIN_COUNTS_ALLOCATIONS
// Memory comes from malloc; a zero-byte request asks for one byte so a distinct non-null pointer
// is still returned, and failure throws bad_alloc as the standard operator new does.
void* operator new(size_t size) {
  allocatedBytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes are replaced so every block from the malloc-based new goes back through free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#endif

namespace tovin {
namespace {

using test::TempDir;

TEST(PathRulesTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Empty becomes ".", ".." above the root is dropped ("/.." gives "/"), and leading ".." in a
  // relative path is kept ("a/../../b" gives "../b").
  const Case kCases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"./a", "a"},
      {".", "."},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/", "a"},
      {"/a/b/", "/a/b"},
      {"a/../../b", "../b"},
      {"/a/..", "/"},
      {"..", ".."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(PathRulesTest, JoinParentAndLastElement) {
  EXPECT_EQ(joinPath({}), "");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"", "a"}), "a");
  EXPECT_EQ(joinPath({"/opt/app", "", "Tovin"}), "/opt/app/Tovin");
  // The joined result is cleaned: "/opt/app/../b/./c" gives "/opt/b/c". A later part starting with
  // "/" does not restart at the root, and empty parts are skipped.
  EXPECT_EQ(joinPath({"/opt/app/", "../b/./c/"}), "/opt/b/c");
  EXPECT_EQ(joinPath({"a", "/b"}), "a/b");

  struct Case {
    const char* in;
    const char* parent;
    const char* last;
  };
  // Repeated and trailing slashes are dropped but ".." is not resolved, so "x/y/.." splits into
  // "x/y" and ".."; "" gives "." for both and "/" gives "/" for both.
  const Case kCases[] = {
      {"", ".", "."},          {"/", "/", "/"},    {"///", "/", "/"},
      {"a", ".", "a"},         {"/a", "/", "a"},   {"/a/b", "/a", "b"},
      {"a/b/", "a/b", "b"},    {"a//b", "a", "b"}, {"dbc/a.dbc", "dbc", "a.dbc"},
      {"x/y/..", "x/y", ".."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parentDir(c.in), c.parent);
    EXPECT_EQ(lastElement(c.in), c.last);
  }
}

TEST(PathRulesTest, GetLocalPathMapsInsideTheInstallFolderOnly) {
  struct Case {
    const char* remote;
    const char* want;  // nullptr: refused
  };
  // Only one leading, lower-case "linux/" is stripped, and "linux" alone is an ordinary name.
  // "linux/" is refused because nothing remains after stripping. "../Tovin" is refused even though
  // it names the folder itself.
  const Case kCases[] = {
      {"tovin", "/opt/app/Tovin/tovin"},
      {"linux/tovin", "/opt/app/Tovin/tovin"},
      {"dbc/a.dbc", "/opt/app/Tovin/dbc/a.dbc"},
      {"linux/linux/a", "/opt/app/Tovin/linux/a"},
      {"Linux/a", "/opt/app/Tovin/Linux/a"},
      {"dbc/linux/a", "/opt/app/Tovin/dbc/linux/a"},
      {"linux", "/opt/app/Tovin/linux"},
      {"/abs/a", "/opt/app/Tovin/abs/a"},
      {"a//b/./c", "/opt/app/Tovin/a/b/c"},
      {"a/../b", "/opt/app/Tovin/b"},
      {"", nullptr},
      {"linux/", nullptr},
      {".", nullptr},
      {"../a", nullptr},
      {"dbc/../../a", nullptr},
      {"linux/../../a", nullptr},
      {"../Tovin2/a", nullptr},
      {"../Tovin", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remote);
    auto local = getLocalPath("/opt/app/Tovin", c.remote);
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, which is when local
      // holds a value.
      EXPECT_FALSE(local.has_value()) << *local;
    } else {
      ASSERT_TRUE(local.has_value());
      EXPECT_EQ(*local, c.want);
    }
  }
}

TEST(FileExistsTest, AnswersForEachKindOfPath) {
  TempDir dir;
  test::writeFile(dir / "file", "x");
  ::mkdir((dir / "folder").c_str(), 0755);
  ::symlink((dir / "file").c_str(), (dir / "link").c_str());
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  ::mkdir((dir / "locked").c_str(), 0755);
  test::writeFile(dir / "locked/inner", "x");
  ::chmod((dir / "locked").c_str(), 0);
  ::mkfifo((dir / "fifo").c_str(), 0644);

  struct Case {
    const char* name;
    bool want;
  };
  const bool searchable = ::access((dir / "locked/inner").c_str(), F_OK) == 0;  // root may
  // Links are followed, and any non-folder counts, including a fifo; folders, dangling links and a
  // name below a file do not.
  const Case kCases[] = {
      {"file", true},      {"link", true},     {"fifo", true},        {"folder", false},
      {"dangling", false}, {"missing", false}, {"file/below", false}, {"locked/inner", searchable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileExists(dir / c.name), c.want);
  }
}

TEST(MakeDirsTest, CreatesParentsWithModeLessUmask) {
  TempDir dir;
  // With umask 027 the folders come out 0750, which is 0777 with the umask bits cleared; the umask
  // is restored before any assertion can return early.
  mode_t old = ::umask(027);
  Status st = makeDirs(dir / "a/b/c");
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(test::fileMode(dir / p), 0750u);
  }
  EXPECT_TRUE(makeDirs(dir / "a/b/c").ok());  // existing folder is fine
  ::symlink((dir / "a").c_str(), (dir / "to-a").c_str());
  // The link is taken as an existing folder, so only "b" is made inside "a".
  EXPECT_TRUE(makeDirs(dir / "to-a/b").ok());  // links are followed
}

TEST(MakeDirsTest, AFileInTheWayFailsWithNotADirectory) {
  TempDir dir;
  test::writeFile(dir / "file", "x");
  for (const char* p : {"file", "file/sub/deeper"}) {
    SCOPED_TRACE(p);
    Status st = makeDirs(dir / p);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().sysErrno(), ENOTDIR);
    // At both depths the message names the file in the way, not the requested path.
    EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file") + ": Not a directory");
  }
}

TEST(MakeDirsTest, AVeryDeepPathDoesNotExhaustTheStack) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 1500; ++i) deep += "/d";
  Status st = makeDirs(deep);
  ASSERT_TRUE(st.ok()) << st.error().message();
  struct stat s;
  // The stat checks that the deepest of the 1500 nested folders exists, not just that a success
  // status came back.
  EXPECT_EQ(::stat(deep.c_str(), &s), 0);
}

// A manifest path may be megabytes long: making its folders must cost memory in proportion
// to its length, not to its square (a full copy for every missing parent). Past PATH_MAX
// the system refuses the name; the folders up to there are made, as before.
TEST(MakeDirsTest, MemoryGrowsWithThePathsLength) {
  struct Case {
    const char* name;
    int components;
  };
  const Case kCases[] = {
      {"within PATH_MAX", 400},
      {"far beyond PATH_MAX", 20000},
  };
  const std::string component = "/folder12";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string deep = dir.path();
    // Each component is 9 bytes: 400 give about 3600 bytes, and 20000 give about 180000.
    for (int i = 0; i < c.components; ++i) deep += component;
    const size_t before = allocatedBytes;
    const Status st = makeDirs(deep);
    const size_t allocated = allocatedBytes - before;
    if (TOVIN_COUNTS_ALLOCATIONS) {
      // For 180000 bytes the bound is about 2.9 MB. A copy of the path for every one of 20000
      // missing parents would need about 1.8 GB.
      EXPECT_LE(allocated, 16 * deep.size());
    }
    // The deepest folder the system accepts a name for.
    std::string made = dir.path();
    // The loop stops at the whole path, or at the longest prefix of whole components that still
    // leaves room for the terminating NUL within PATH_MAX.
    while (made.size() + component.size() < std::min<size_t>(deep.size() + 1, PATH_MAX)) {
      made += component;
    }
    struct stat s;
    EXPECT_EQ(::stat(made.c_str(), &s), 0) << made.size();
    if (deep.size() < PATH_MAX) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().sysErrno(), ENAMETOOLONG);
      // The refused name is the first one past the deepest folder made, exactly one component
      // longer.
      EXPECT_EQ(st.error().message(), "mkdir " + made + component + ": File name too long");
    }
  }
}

TEST(ExecutablePathTest, ReadsLongTargetsAndReportsFailures) {
  TempDir dir;
  // The target is over 600 bytes long and must come back whole.
  std::string longTarget = "/" + std::string(200, 'x') + "/" + std::string(200, 'y') + "/" +
                           std::string(200, 'z') + "/launcher";
  ::symlink(longTarget.c_str(), (dir / "long").c_str());
  auto got = executablePath((dir / "long").c_str());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, longTarget);

  ::symlink("/opt/app/launcher (deleted)", (dir / "deleted").c_str());
  got = executablePath((dir / "deleted").c_str());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/opt/app/launcher");

  got = executablePath((dir / "missing").c_str());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "readlink " + (dir / "missing") + ": No such file or directory");
}

// The real process link: a launcher reached through a symbolic link, and one whose file
// was deleted and replaced while it ran.
TEST(ExecutablePathTest, RealProcessThroughLinkAndAfterDeletion) {
  TempDir dir;
  test::copyFile(CORE_PROBE_PATH, dir / "app/launcher");
  ::mkdir((dir / "bin").c_str(), 0755);
  ::symlink((dir / "app/launcher").c_str(), (dir / "bin/launcher").c_str());
  {
    test::Child probe({dir / "bin/launcher", "exe-path"});
    ASSERT_EQ(probe.wait(), 0);
    // Started through bin/launcher, the probe reports the file the link resolves to.
    EXPECT_EQ(probe.stdoutText(), "path=" + (dir / "app/launcher") + "\n");
  }
  {
    test::Child probe({dir / "app/launcher", "exe-path", "--wait"});
    // Waits until the probe's cmdline shows it has exec'd, so the unlink and the replacement
    // happen while it runs.
    ASSERT_TRUE(test::waitFor([&] {
      return test::readFile("/proc/" + std::to_string(probe.pid()) + "/cmdline")
                 .value_or("")
                 .find("exe-path") != std::string::npos;
    }));
    ASSERT_EQ(::unlink((dir / "app/launcher").c_str()), 0);
    test::writeFile(dir / "app/launcher", "replacement");
    probe.writeStdin("go\n");
    ASSERT_EQ(probe.wait(), 0);
    // After the replacement is written, the reported path is the bare name, with no suffix.
    EXPECT_EQ(probe.stdoutText(), "path=" + (dir / "app/launcher") + "\n");
  }
}

}  // namespace
}  // namespace tovin
