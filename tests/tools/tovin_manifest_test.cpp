// The publisher tool, run as the real executable on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/run_tool.h"

namespace tovin::test {
namespace {

// Splits text at each '\n' and drops the newline. A final newline adds no empty last line, so
// "a\nb\n" gives {"a", "b"}. An empty middle line is kept: "a\n\nb" gives {"a", "", "b"}. Empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last piece has no newline after it, so it runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    // Steps past the newline. When end was text.size(), start goes past the size and the loop
    // stops.
    start = end + 1;
  }
  return result;
}

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Sixty-four '0' characters form a well-formed hash (64 lowercase hexadecimal digits). Entries
// that use it are judged on their paths alone.
const std::string kZeros(64, '0');

// A small release with a file in every category.
void writeRelease(const TempDir& dir) {
  // The program sits at the release's top with an executable mode. Without it, make refuses the
  // release unless --allow-no-program is given. The order of these writes does not matter, because
  // the manifest comes out sorted.
  writeFile(dir / "tovin", "program v1", 0755);
  writeFile(dir / "dbc/a.dbc", "dbc a v1");
  writeFile(dir / "dbc/b.dbc", "dbc b v1");
  writeFile(dir / "resources/ui/r.png", "resource v1");
  writeFile(dir / "workspace/settings.cfg", "defaults");
  writeFile(dir / "other/empty.txt", "");
}

TEST(TovinManifest, MakeThenCheckFollowsChangesInEveryCategory) {
  TempDir release, out;
  writeRelease(release);
  const std::string manifest = out / "manifest-linux.json";
  // Runs the real executable. The Outcome holds its exit status and what it wrote to stdout and
  // stderr.
  Outcome made = runTool({"make", release.path(), "-o", manifest});
  ASSERT_EQ(made.status, 0) << made.err;

  // Sorted, '/'-separated, lowercase digests; the decoder reads back exactly that.
  Outcome entries = runTool({"check", "--entries", manifest});
  // With --entries, check prints each decoded entry as one JSON array line, ["path", "hash"].
  ASSERT_EQ(entries.status, 0) << entries.err;
  const std::vector<std::string> entryLines = lines(entries.out);
  const std::vector<std::string> paths = {"dbc/a.dbc",       "dbc/b.dbc",
                                          "other/empty.txt", "resources/ui/r.png",
                                          "tovin",           "workspace/settings.cfg"};
  // Six files give six lines, in byte order. That is why "other/" comes before "resources/", and
  // "tovin" before "workspace/".
  ASSERT_EQ(entryLines.size(), paths.size()) << entries.out;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string head = "[\"" + paths[i] + "\", \"";
    ASSERT_EQ(entryLines[i].substr(0, head.size()), head);
    const std::string hash = entryLines[i].substr(head.size(), 64);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    EXPECT_EQ(entryLines[i].substr(head.size() + 64), "\"]");
  }
  // In sorted order, index 2 is other/empty.txt, so its hash must be the digest of no bytes.
  EXPECT_EQ(entryLines[2], "[\"other/empty.txt\", \"" + kEmptyDigest + "\"]");

  // check --against compares each entry's hash with the file of that path in the folder. Agreement
  // means status 0 and a single "nothing, every file is current" offer.
  Outcome current = runTool({"check", manifest, "--against", release.path()});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.out, "entries: 6\nwould offer against \"" + release.path() +
                             "\": nothing, every file is current\n");

  // One change in each category: each file is named, and the launcher's offer is kept.
  writeFile(release / "tovin", "program v2", 0755);
  // The writes are deliberately out of sorted order. The report below still lists the paths
  // sorted.
  writeFile(release / "dbc/b.dbc", "dbc b v2");
  writeFile(release / "resources/ui/r.png", "resource v2");
  // A deleted file is reported as "missing", not as "differs from the manifest".
  ASSERT_EQ(::unlink((release / "workspace/settings.cfg").c_str()), 0);
  writeFile(release / "other/empty.txt", "no longer empty");
  writeFile(release / "dbc/a.dbc", "dbc a v2");
  Outcome changed = runTool({"check", manifest, "--against", release.path()});
  EXPECT_EQ(changed.status, 1);
  const std::string against = "would offer against \"" + release.path() + "\": ";
  // Differences come first in path order. Then comes one offer line per category in a fixed order:
  // Exe, DBC, Resource, Workspace, Other. Each has its own count: DBC has two changed files, so it
  // reads "2 files"; the rest read "1 file". The workspace file is offered although it is missing
  // from the folder.
  EXPECT_EQ(changed.out,
            "entries: 6\n"
            "differs from the manifest: \"dbc/a.dbc\"\n"
            "differs from the manifest: \"dbc/b.dbc\"\n"
            "differs from the manifest: \"other/empty.txt\"\n"
            "differs from the manifest: \"resources/ui/r.png\"\n"
            "differs from the manifest: \"tovin\"\n"
            "missing: \"workspace/settings.cfg\"\n" +
                against + "Exe File (1 file)\n" + against + "DBC Files (2 files)\n" + against +
                "Resource Files (1 file)\n" + against + "Workspace Files (1 file)\n" + against +
                "Other Files (1 file)\n");
  // The count on stderr covers every path reported: five that differ plus one missing, so 6.
  EXPECT_EQ(changed.err, "tovin-manifest: " + manifest + " does not agree with " + release.path() +
                             ": 6 paths differ\n");
}

// The release gate: a manifest passes against its own release folder only while the two
// agree, and every path where they part is named.
TEST(TovinManifest, CheckAgainstTheReleaseFolderIsAReleaseGate) {
  // Each case changes the release after make, and gives the exact report lines expected between
  // "entries: 6" and the offers.
  const struct {
    const char* name;
    void (*change)(const TempDir& release);
    std::string lines;  // between "entries" and the offer
  } cases[] = {
      {"fresh", [](const TempDir&) {}, ""},
      {"one file changed",
       [](const TempDir& r) { writeFile(r / "resources/ui/r.png", "resource v2"); },
       "differs from the manifest: \"resources/ui/r.png\"\n"},
      {"one file missing",
       [](const TempDir& r) { ASSERT_EQ(::unlink((r / "dbc/b.dbc").c_str()), 0); },
       "missing: \"dbc/b.dbc\"\n"},
      // Never offered to a player who has one, but every new player's download would fail.
      {"workspace file changed",
       [](const TempDir& r) { writeFile(r / "workspace/settings.cfg", "edited"); },
       "differs from the manifest: \"workspace/settings.cfg\"\n"},
      {"file added after make, never delivered",
       [](const TempDir& r) { writeFile(r / "dbc/c.dbc", "new"); },
       "not in the manifest: \"dbc/c.dbc\"\n"},
      {"a folder where a file was listed",
       [](const TempDir& r) {
         // The listed file is replaced by a folder of the same name. This is reported as
         // differing, not as missing.
         ASSERT_EQ(::unlink((r / "other/empty.txt").c_str()), 0);
         ASSERT_EQ(::mkdir((r / "other/empty.txt").c_str(), 0755), 0);
       },
       "differs from the manifest: \"other/empty.txt\"\n"},
  };
  // Each case builds its own release and manifest, so the changes of earlier cases never carry
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir release;
    writeRelease(release);
    // Where the guide puts it: inside the release, which is served as it is.
    const std::string manifest = release / "manifest-linux.json";
    ASSERT_EQ(runTool({"make", release.path(), "-o", manifest}).status, 0);
    c.change(release);
    Outcome checked = runTool({"check", manifest, "--against", release.path()});
    // No expected lines means the release still agrees, which is status 0. Any reported line means
    // status 1.
    EXPECT_EQ(checked.status, c.lines.empty() ? 0 : 1) << checked.err;
    const std::string head = "entries: 6\n" + c.lines;
    EXPECT_EQ(checked.out.substr(0, head.size()), head);
    EXPECT_NE(checked.out.find("would offer against \"" + release.path() + "\": "),
              std::string::npos);
  }

  // An --against path that does not exist, and one that is a plain file, both give status 2 with
  // the same message.
  TempDir dir;
  writeFile(dir / "m.json", "[]");
  // dir / "m.json" exists, but as a file, so it is refused as a folder just like dir / "none".
  for (const std::string& folder : {dir / "none", dir / "m.json"}) {
    Outcome checked = runTool({"check", dir / "m.json", "--against", folder});
    EXPECT_EQ(checked.status, 2);
    EXPECT_EQ(checked.err, "tovin-manifest: --against " + folder + ": there is no such folder\n");
  }
}

// The usual mistakes of `make`: the launcher folder instead of the release, a release
// without the program (the folder above it, say).
TEST(TovinManifest, MakeRefusesALauncherFolderOrAReleaseWithoutTheProgram) {
  // Laid out like a launcher install: a launcher executable beside Tovin/, which holds the
  // program.
  TempDir game, out;
  writeFile(game / "launcher", "launcher", 0755);
  writeFile(game / "Tovin/tovin", "program", 0755);
  Outcome refused = runTool({"make", game.path(), "-o", out / "manifest-linux.json"});
  EXPECT_EQ(refused.status, 1);
  // The refusal names the folder to give instead, which here is the Tovin/ subfolder of the given
  // path.
  EXPECT_EQ(refused.err, "tovin-manifest: refused " + game.path() +
                             ": it is a launcher folder (it holds Tovin/) and no launcher could "
                             "use its paths; give the release folder, whose contents become "
                             "Tovin/ (here " +
                             game.path() + "/Tovin)\n");
  // With Tovin/ gone, the folder is still refused, this time because it holds the launcher.
  ASSERT_EQ(::unlink((game / "Tovin/tovin").c_str()), 0);
  ASSERT_EQ(::rmdir((game / "Tovin").c_str()), 0);
  Outcome launcherOnly = runTool({"make", game.path(), "-o", out / "manifest-linux.json"});
  EXPECT_EQ(launcherOnly.status, 1);
  EXPECT_NE(launcherOnly.err.find("(it holds the launcher)"), std::string::npos)
      << launcherOnly.err;
  // A refused make writes nothing, so the output folder stays empty.
  EXPECT_EQ(listDir(out.path()), std::vector<std::string>{}) << "nothing may be written";

  // The generic advice. It is used when no program is found below the release, or when the prefix
  // is one the launcher keeps.
  const std::string anyFolder =
      "give the folder whose top holds your program's executable \"tovin\",";
  // In each case the program files are written under the release and the options are added. An
  // empty instead means make must succeed. Otherwise an '@' in instead is replaced with the
  // release's path before the message is compared. "the nearest of two" expects new/, which is one
  // level down, over old/dist/, which is two levels down.
  const struct {
    const char* name;
    std::vector<std::string> programs;  // where the program is, relative to the release
    std::vector<std::string> options;
    std::string instead;  // what the refusal says to give; empty: written
  } cases[] = {
      {"at the top", {"tovin"}, {}, ""},
      {"under the platform prefix", {"tovin"}, {"--prefix", "linux/"}, ""},
      {"the folder above the release", {"dist/tovin"}, {}, "give @/dist, which holds it,"},
      {"the nearest of two", {"old/dist/tovin", "new/tovin"}, {}, "give @/new, which holds it,"},
      {"nowhere", {}, {}, anyFolder},
      {"under a prefix the launcher keeps", {"tovin"}, {"--prefix", "game/"}, anyFolder},
      {"a release that really has none", {}, {"--allow-no-program"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir release, out;
    // Every release holds a data file, so none of them is empty.
    writeFile(release / "dbc/a.dbc", "a");
    for (const std::string& program : c.programs) writeFile(release / program, "program", 0755);
    std::vector<std::string> args = {"make", release.path(), "-o", out / "manifest-linux.json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome made = runTool(args);
    if (c.instead.empty()) {
      EXPECT_EQ(made.status, 0) << made.err;
      // A successful make writes exactly one file, the manifest named by -o.
      EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"manifest-linux.json"});
      continue;
    }
    std::string instead = c.instead;
    if (instead.find('@') != std::string::npos)
      instead.replace(instead.find('@'), 1, release.path());
    std::string program = "tovin";
    // With a prefix, the expected missing name is the prefix followed by "tovin", for example
    // "game/tovin". The only refused case with two options is the game/ prefix.
    if (c.options.size() == 2) program = c.options[1] + program;
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, "tovin-manifest: refused " + release.path() + ": it has no \"" + program +
                            "\" at its top, so launchers would have no program to start; " +
                            instead + " or --allow-no-program for a release without one\n");
    EXPECT_EQ(listDir(out.path()), std::vector<std::string>{}) << "nothing may be written";
  }
}

TEST(TovinManifest, MakeWithPrefixAndToStandardOutput) {
  TempDir release;
  writeFile(release / "dbc/a.dbc", "");
  writeFile(release / "manifest-linux.json", "[]");  // a manifest left in the release
  // Without -o, the manifest goes to stdout. The trailing '/' on the release path adds nothing to
  // entry paths. The prefix is put in front of each path.
  Outcome made =
      runTool({"make", "--prefix", "linux/", release.path() + "/", "--allow-no-program"});
  ASSERT_EQ(made.status, 0) << made.err;
  // One object per line with two-space indent, path before hash. The leftover manifest-linux.json
  // is not listed.
  EXPECT_EQ(made.out,
            "[\n  {\"path\": \"linux/dbc/a.dbc\", \"hash\": \"" + kEmptyDigest + "\"}\n]\n");

  TempDir empty;
  // An empty release is allowed with --allow-no-program, and gives an empty array.
  Outcome none = runTool({"make", empty.path(), "--allow-no-program"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
}

TEST(TovinManifest, MakeRefusesWhatTheLauncherCannotFetch) {
  // Each case builds one entry the launcher could not fetch: a link, a named pipe, or a name with
  // '#', '%', '?', a control character or bytes that are not UTF-8.
  const struct {
    const char* name;
    const char* file;  // the offending entry, relative to the release
    void (*make)(const std::string& path);
  } cases[] = {
      {"link to a file", "dbc/link.dbc",
       [](const std::string& p) { ASSERT_EQ(::symlink("a.dbc", p.c_str()), 0); }},
      {"link to a folder", "more",
       [](const std::string& p) { ASSERT_EQ(::symlink("dbc", p.c_str()), 0); }},
      {"named pipe", "pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"'#' in a name", "a#b", [](const std::string& p) { writeFile(p, ""); }},
      {"'%' in a name", "a%41", [](const std::string& p) { writeFile(p, ""); }},
      {"'?' in a name", "what?", [](const std::string& p) { writeFile(p, ""); }},
      {"control character in a name", "line\nbreak",
       [](const std::string& p) { writeFile(p, ""); }},
      {"name not UTF-8", "caf\xE9", [](const std::string& p) { writeFile(p, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir release, out;
    // The program and a valid data file are present, so the refusal can only come from the
    // offending entry.
    writeFile(release / "tovin", "program", 0755);
    writeFile(release / "dbc/a.dbc", "a");
    c.make(release / c.file);
    const std::string manifest = out / "manifest-linux.json";
    Outcome made = runTool({"make", release.path(), "-o", manifest});
    EXPECT_EQ(made.status, 1);
    // Only the word "refused" is checked. The rest of the message differs by case.
    EXPECT_NE(made.err.find("refused"), std::string::npos) << made.err;
    EXPECT_EQ(listDir(out.path()), std::vector<std::string>{}) << "nothing may be written";
  }
}

TEST(TovinManifest, CheckReportsWhatTheLauncherWillMakeOfAManifest) {
  const struct {
    const char* name;
    std::string manifest;
    int status;
    std::string out, err;  // err: the decoder's words after the file's name
  } cases[] = {
      {"clean", R"([{"path":"linux/tovin","hash":")" + kZeros + R"("}])", 0, "entries: 1\n", ""},
      {"refused paths",
       R"([{"path":"../a","hash":")" + kZeros + R"("},{"path":"linux/","hash":")" + kZeros +
           R"("},{"path":"","hash":")" + kZeros + R"("},{"path":"dbc/../../x","hash":")" + kZeros +
           R"("}])",
       0,
       "entries: 4\n"
       "skipped, leaves the install folder: entry 1 \"../a\"\n"
       "skipped, names the install folder: entry 2 \"linux/\"\n"
       "skipped, names the install folder: entry 3 \"\"\n"
       "skipped, leaves the install folder: entry 4 \"dbc/../../x\"\n",
       ""},
      {"hashes that can never match",
       R"([{"path":"a","hash":")" + std::string(64, 'A') +
           R"("},{"path":"b","hash":"abc"},{"path":"c"}])",
       0,
       "entries: 3\n"
       "hash can never match (not 64 lowercase hexadecimal digits): entry 1 \"a\" \"" +
           std::string(64, 'A') +
           "\"\n"
           "hash can never match (not 64 lowercase hexadecimal digits): entry 2 \"b\" \"abc\"\n"
           "hash can never match (not 64 lowercase hexadecimal digits): entry 3 \"c\" \"\"\n",
       ""},
      {"duplicates, also through the platform prefix",
       R"([{"path":"dbc/a","hash":")" + kZeros + R"("},{"path":"b","hash":")" + kZeros +
           R"("},{"path":"linux/dbc/a","hash":")" + kZeros + R"("},{"path":"dbc/a","hash":")" +
           kZeros + R"("}])",
       0,
       "entries: 4\n"
       "duplicate path: entries 1, 3, 4 name the same file \"dbc/a\", \"linux/dbc/a\"\n",
       ""},
      {"cut short", R"([{"path":"a")", 1, "", "unexpected EOF"},
      {"empty file", "", 1, "", "EOF"},
      {"wrong type", R"([{"path":1}])", 1, "",
       "type mismatch at offset 9: the member \"path\" must be a string, not a number"},
      {"byte-order mark", "\xEF\xBB\xBF[]", 1, "",
       "syntax error at offset 0: unexpected byte 0xEF where a value should begin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Not the launcher's file name: messages name the file that was given.
    writeFile(dir / "bad.json", c.manifest);
    // Decode failures are status 1 and print nothing on stdout.
    Outcome checked = runTool({"check", dir / "bad.json"});
    EXPECT_EQ(checked.status, c.status);
    EXPECT_EQ(checked.out, c.out);
    // An empty expected err means stderr must stay empty. Otherwise the full line is rebuilt from
    // the path given.
    EXPECT_EQ(checked.err, c.err.empty()
                               ? ""
                               : "tovin-manifest: " + (dir / "bad.json") +
                                     ": the launcher could not decode it: " + c.err + "\n");
  }

  // An unreadable file is a system error, not a decode error: status 1 with the system's message.
  Outcome missing = runTool({"check", "/nonexistent/manifest-linux.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

TEST(TovinManifest, EntriesPrintWhatTheDecoderReadsInAscii) {
  TempDir dir;
  writeFile(dir / "m.json",
            "[{\"PATH\":\"r\\u00e9sum\\u00e9/\xF0\x9F\x98\x80.txt\",\"hash\":\"h\\\"\\\\\\n\"},"
            "null,{\"path\":\"bad\xFF\",\"path\":null,\"size\":3},"
            "{\"path\":\"dup\"},{\"path\":\"dup\",\"hash\":\"\\u001f\\u007f\"}] trailing");
  Outcome entries = runTool({"check", "--entries", dir / "m.json"});
  ASSERT_EQ(entries.status, 0) << entries.err;
  EXPECT_EQ(entries.out,
            "[\"r\\u00e9sum\\u00e9/\\ud83d\\ude00.txt\", \"h\\\"\\\\\\n\"]\n"
            "[\"\", \"\"]\n"
            "[\"bad\\ufffd\", \"\"]\n"
            "[\"dup\", \"\"]\n"
            "[\"dup\", \"\\u001f\\u007f\"]\n");
  EXPECT_EQ(entries.err, "");

  // An array cut short fails as a whole. Nothing is printed for the entry that was already read.
  writeFile(dir / "bad.json", "[{\"path\":\"a\"},");
  Outcome bad = runTool({"check", "--entries", dir / "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "tovin-manifest: " + (dir / "bad.json") +
                         ": the launcher could not decode it: unexpected EOF\n");
}

// A relative --against folder when the working folder has gone: a clear error, no abort.
TEST(TovinManifest, CheckAgainstARelativeFolderWithoutAWorkingFolder) {
  TempDir dir;
  writeFile(dir / "m.json", "[]");
  const std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  // The shell enters gone, removes it, then execs the tool. Here $0 is the tool, $1 is gone and $2
  // is the manifest. So the tool starts in a working folder that no longer exists and must resolve
  // "rel" against it.
  Child child({"/bin/sh", "-c",
               "cd \"$1\" && rmdir \"$1\" && exec \"$0\" check \"$2\" --against rel",
               TOVIN_MANIFEST_PATH, gone, dir / "m.json"});
  child.closeStdin();
  // Status 1 is a reported error rather than a crash.
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.stderrText().find("tovin-manifest: "), std::string::npos) << child.stderrText();
  // "terminate" would come from std::terminate's report of an exception that escaped.
  EXPECT_EQ(child.stderrText().find("terminate"), std::string::npos) << child.stderrText();
}

TEST(TovinManifest, VersionIsTheProjectVersion) {
  Outcome version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  // TOVIN_VERSION is a string literal, joined to the text at compile time.
  EXPECT_EQ(version.out, "tovin-manifest " TOVIN_VERSION "\n");
}

TEST(TovinManifest, HelpAndUsageErrors) {
  // A help request prints usage on stdout with status 0. A usage error prints it on stderr with
  // status 2. Among the cases, a prefix needs a trailing '/', and verify takes exactly one https
  // URL that has a host and ends in '/', with no user part, query or space.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* usageOn;  // "out" or "err"
  } cases[] = {
      {{"--help"}, 0, "out"},
      {{"make", "--help"}, 0, "out"},
      {{"check", "--help"}, 0, "out"},
      {{"check", "-h"}, 0, "out"},
      {{}, 2, "err"},
      {{"publish"}, 2, "err"},
      {{"make"}, 2, "err"},
      {{"make", "a", "b"}, 2, "err"},
      {{"make", "a", "--bogus"}, 2, "err"},
      {{"make", "a", "-o"}, 2, "err"},
      {{"make", "a", "--prefix", "linux"}, 2, "err"},
      // The prefix becomes part of every requested name, so the name rules apply to it.
      {{"make", "a", "--prefix", "a#b/"}, 2, "err"},
      {{"make", "a", "--prefix", "100%/"}, 2, "err"},
      {{"make", "a", "--prefix", "caf\xE9/"}, 2, "err"},
      {{"check"}, 2, "err"},
      {{"check", "m.json", "--against"}, 2, "err"},
      {{"check", "--entries", "m.json", "--against", "dir"}, 2, "err"},
      {{"check", "--entries=yes", "m.json"}, 2, "err"},
      {{"verify", "--help"}, 0, "out"},
      {{"verify"}, 2, "err"},
      {{"verify", "https://a.example/", "https://b.example/"}, 2, "err"},
      // Only what a launcher could be built with.
      {{"verify", "http://a.example/"}, 2, "err"},
      {{"verify", "https://a.example/game"}, 2, "err"},
      {{"verify", "https://a.example/?q/"}, 2, "err"},
      {{"verify", "https:///game/"}, 2, "err"},
      {{"verify", "https://user@a.example/"}, 2, "err"},
      {{"verify", "https://a.example/my game/"}, 2, "err"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The arguments, joined with spaces, name the case in failure messages. An empty argument list
    // gives an empty trace.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome outcome = runTool(c.args);
    EXPECT_EQ(outcome.status, c.status);
    // Picks the stream where usage must appear for this case.
    const std::string& usage = std::string(c.usageOn) == "out" ? outcome.out : outcome.err;
    EXPECT_NE(usage.find("Usage: tovin-manifest"), std::string::npos) << outcome.err;
  }
}

}  // namespace
}  // namespace tovin::test
