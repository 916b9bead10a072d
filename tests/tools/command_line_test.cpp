// tovin-manifest as the ecosystem expects of a command-line tool: `help COMMAND`, a short
// usage on a usage error, every option a command takes in its help, one JSON document for
// programs with --json, exit statuses that tell "did not verify" from "could not reach the
// server", and `cmake --install` putting the tool, its man page and its bash completion in
// place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace tovin::test {
namespace {

namespace fs = std::filesystem;

const char* const kCommands[] = {"make", "check",   "verify", "gc",       "keygen",
                                 "sign", "publish", "keys",   "timestamp"};

// The option names at the start of the help's option lines ("  --key PUBLIC  ...").
std::set<std::string> listedOptions(const std::string& help) {
  std::set<std::string> names;
  const std::regex line(R"((?:^|\n)  (-[-a-z0-9]+))");
  for (std::sregex_iterator it(help.begin(), help.end(), line), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Every "--name" in `text`.
std::set<std::string> mentionedOptions(const std::string& text) {
  std::set<std::string> names;
  const std::regex option(R"(--[a-z][-a-z]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    names.insert(it->str());
  }
  return names;
}

// A command's usage lines: the help's first lines, up to its description.
std::string usageLines(const std::string& help) {
  std::string usage;
  size_t start = 0;
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = help.substr(start, end + 1 - start);
    if (!line.starts_with("Usage:") && !line.starts_with(" ")) break;
    usage += line;
  }
  return usage;
}

TEST(CommandLineTest, HelpCommandIsTheCommandsHelp) {
  const Outcome general = runTool({"--help"});
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const Outcome asked = runTool({"help", command});
    const Outcome flag = runTool({command, "--help"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, flag.out);
    EXPECT_NE(asked.out, general.out);
    EXPECT_TRUE(asked.out.starts_with(std::string("Usage: tovin-manifest ") + command))
        << asked.out;
  }
  EXPECT_EQ(runTool({"help"}).out, general.out);
  const Outcome unknown = runTool({"help", "bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("tovin-manifest: unknown command bogus\n"), std::string::npos);
}

// The problem first, then the usage lines and where the rest is: never the whole help.
TEST(CommandLineTest, AUsageErrorSaysTheProblemAndAShortUsage) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"make"},
       "tovin-manifest: make takes one release folder\n"
       "Usage: tovin-manifest make DIR [--prefix P] [-o FILE] [--allow-no-program]\n"
       "                           [--store STORE]\n"
       "Try 'tovin-manifest help make' for more.\n"},
      {{"verify", "https://a.example/", "--bogus"},
       "tovin-manifest: unknown option --bogus\n"
       "Usage: tovin-manifest verify URL [--key PUBLIC]... [--min-days N] [--product NAME]\n"
       "                             [--min-sequence N] [--json]\n"
       "       tovin-manifest verify URL --root ROOT [--min-days N] [--product NAME] [--json]\n"
       "Try 'tovin-manifest help verify' for more.\n"},
      {{"keys", "init", "k", "--root-keys", "2", "--root-threshold", "3"},
       "tovin-manifest: --root-threshold 3 is more than the 2 root keys: no root could ever be "
       "signed\n"
       "Usage: tovin-manifest keys init KEYDIR [--root-keys N] [--root-threshold M]\n"
       "       tovin-manifest keys rotate KEYDIR --role ROLE [--keys N] [--threshold M]\n"
       "Try 'tovin-manifest help keys' for more.\n"},
      {{"check", "--entries", "m.json", "--against", "dir"},
       "tovin-manifest: --entries and --against do not go together\n"
       "Usage: tovin-manifest check MANIFEST [--against DIR] [--key PUBLIC]... [--min-days N]\n"
       "                            [--product NAME] [--json]\n"
       "       tovin-manifest check --entries MANIFEST\n"
       "Try 'tovin-manifest help check' for more.\n"},
      {{"bogus"},
       "tovin-manifest: unknown command bogus\n"
       "Usage: tovin-manifest COMMAND [OPTIONS]\n"
       "Commands: make, check, verify, gc, keygen, sign, publish, keys, timestamp, help.\n"
       "Try 'tovin-manifest --help' for more.\n"},
      // --json goes only where a document is written.
      {{"sign", "m.json", "--json"},
       "tovin-manifest: unknown option --json\n"
       "Usage: tovin-manifest sign MANIFEST --key PRIVATE --sequence N [--product NAME]\n"
       "                           [--expires DAYS|HOURSh] [--url URL]\n"
       "Try 'tovin-manifest help sign' for more.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    const Outcome refused = runTool(c.args);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(refused.out, "");
  }
}

// Every option a command takes is on an option line of its help and in its usage lines,
// and no option line names one it refuses. The names tried are every option any help or
// the publishing guide mentions.
TEST(CommandLineTest, EveryCommandsHelpListsEveryOptionItTakes) {
  std::set<std::string> tried = mentionedOptions(runTool({"--help"}).out);
  tried.merge(mentionedOptions(readFile(PROJECT_SOURCE_DIR "/docs/publishing.md").value()));
  tried.insert({"--output", "--json"});
  for (const char* command : kCommands) {
    tried.merge(mentionedOptions(runTool({command, "--help"}).out));
  }
  tried.erase("--help");
  for (const char* command : kCommands) {
    const std::string help = runTool({command, "--help"}).out;
    const std::set<std::string> listed = listedOptions(help);
    const std::string usage = usageLines(help);
    for (const std::string& option : tried) {
      SCOPED_TRACE(std::string(command) + " " + option);
      // Given without its value: a value option then misses it, a flag goes on to the
      // command's other checks; only a name the command does not know is "unknown".
      const Outcome given = runTool({command, option});
      const bool takes = given.err.find("unknown option " + option + "\n") == std::string::npos;
      EXPECT_EQ(takes, listed.contains(option)) << help;
      // Another name for an option says so, and is left out of the usage lines.
      const bool alias = help.find("  " + option + " FILE  the same as") != std::string::npos;
      if (takes && !alias) {
        EXPECT_NE(usage.find(option), std::string::npos) << usage;
      }
    }
  }
  // What the store check is, where verify's help says what it does.
  EXPECT_NE(runTool({"verify", "--help"}).out.find("Then checks the chunk store at URLstore/"),
            std::string::npos);
}

// A JSON document read by a JSON reader that is not ours: `expression` in Python over
// the document `d`, printed.
std::string fromJson(const std::string& document, const std::string& expression) {
  TempDir dir;
  writeFile(dir / "d.json", document);
  const Outcome read = runToEnd({"/usr/bin/python3", "-c",
                                 "import json,sys; d=json.load(open(sys.argv[1])); "
                                 "print(eval(sys.argv[2]))",
                                 dir / "d.json", expression});
  EXPECT_EQ(read.status, 0) << read.err << document;
  return read.out.empty() ? "" : read.out.substr(0, read.out.size() - 1);
}

class JsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.setRoot(site / "current");
    server.setRootHeaders("manifest-linux.json", {{"Cache-Control", "no-store"}});
    server.setRootHeaders("manifest-linux.json.sig", {{"Cache-Control", "no-store"}});
    server.setMount("/store/", site / "store");
    fs::create_directories(site.path());
    writeFile(program / "tovin", "program", 0755);
    writeFile(program / "data/pack.bin", makeContent(300000, 7));
  }

  Outcome tool(std::vector<std::string> args) const {
    args.insert(args.begin(), TOVIN_MANIFEST_PATH);
    Child child(args, environmentWith(withoutNetworkSettings(
                          {"SSL_CERT_FILE=" + server.caFile(), "SSL_CERT_DIR=/nonexistent"})));
    child.closeStdin();
    Outcome outcome;
    outcome.status = child.wait(std::chrono::seconds(60)).value_or(-1);
    outcome.out = child.stdoutText();
    outcome.err = child.stderrText();
    return outcome;
  }

  // Publishes the program as the site's first release, signed as release 1.
  void publishFirst() {
    const Outcome published = tool({"publish", site.path(), program.path(), "--store", "--key",
                                    keys.privateFile, "--expires", "30"});
    ASSERT_EQ(published.status, 0) << published.err;
  }

  TempDir site, program;
  HttpsServer server;
  const KeyPair keys = testKeyPair();
};

TEST_F(JsonTest, VerifyTellsTheVerdictFilesBytesReleaseAndEachProblemWithItsKind) {
  publishFirst();
  Outcome verified = tool({"verify", server.baseUrl(), "--key", keys.publicFile, "--json"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  const std::string& good = verified.out;
  EXPECT_EQ(fromJson(good, "[d['command'], d['verdict'], d['exit'], d['files'], d['bytes']]"),
            "['verify', 'ok', 0, 2, 300007]");
  EXPECT_EQ(fromJson(good,
                     "[d['release']['sequence'], d['release']['key_checked'], "
                     "d['release']['expires'][:2], d['problems'], d['error']]"),
            "[1, True, '20', [], None]");
  EXPECT_EQ(verified.err, "");

  // The live pack changed under the manifest: a mismatch, and its store no longer agrees.
  writeFile(site / "current/data/pack.bin", makeContent(300000, 8));
  verified = tool({"verify", server.baseUrl(), "--key", keys.publicFile, "--json"});
  EXPECT_EQ(verified.status, 3);
  EXPECT_EQ(fromJson(verified.out,
                     "[d['verdict'], d['exit'], sorted(set(p['kind'] for p in "
                     "d['problems']))]"),
            "['not verified', 3, ['mismatch']]");
  EXPECT_NE(
      fromJson(verified.out, "d['problems'][0]['text']").find("\"data/pack.bin\": digest mismatch"),
      std::string::npos);
}

TEST_F(JsonTest, AServerThatCannotBeReachedIsNotOneThatDidNotVerify) {
  const std::string nobody = "https://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
  const Outcome text = tool({"verify", nobody});
  EXPECT_EQ(text.status, 4) << text.out;
  const Outcome json = tool({"verify", nobody, "--json"});
  EXPECT_EQ(json.status, 4);
  EXPECT_EQ(fromJson(json.out, "[d['verdict'], [p['kind'] for p in d['problems']]]"),
            "['unreachable', ['network']]");
}

TEST_F(JsonTest, CheckGcAndPublishWriteOneDocumentEach) {
  publishFirst();
  const std::string manifest = site / "current/manifest-linux.json";
  const Outcome checked =
      tool({"check", manifest, "--against", site / "current", "--key", keys.publicFile, "--json"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(fromJson(checked.out, "[d['files'], d['bytes'], d['release']['sequence']]"),
            "[2, 300007, 1]");

  writeFile(site / "current/tovin", "changed", 0755);
  const Outcome differs = tool({"check", manifest, "--against", site / "current", "--json"});
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(fromJson(differs.out,
                     "[d['verdict'], [p['kind'] for p in d['problems']], "
                     "d['error']['text'].endswith('1 path differs')]"),
            "['failed', ['mismatch'], True]");
  writeFile(site / "current/tovin", "program", 0755);

  // A second release with a changed pack: the dry run tells both figures.
  writeFile(program / "data/pack.bin", makeContent(300000, 9));
  const Outcome dry = tool({"publish", site.path(), program.path(), "--dry-run", "--json"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(fromJson(dry.out,
                     "[d['command'], d['files'], d['bytes'], d['store']['indexes'], "
                     "d['store']['chunks'] > 0, d['release']]"),
            "['publish', 1, 300000, 1, True, None]");
  EXPECT_EQ(dry.err, "");

  const Outcome gc = tool({"gc", site / "store", "--keep", manifest, "--dry-run", "--json"});
  EXPECT_EQ(gc.status, 0) << gc.out;
  EXPECT_EQ(fromJson(gc.out, "[d['command'], d['verdict'], d['files'], d['bytes']]"),
            "['gc', 'ok', 0, 0]");

  // A failed publish: its error names the step, and the status is the step's.
  const Outcome failed = tool({"publish", site.path(), site / "nowhere", "--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(fromJson(failed.out, "d['error']['text'].startswith('publish failed at the start')"),
            "True");
}

// `cmake --install` puts the tool, its man page and its bash completion where a system
// looks for them; the page renders and the completion loads and completes.
TEST(CommandLineTest, InstallPutsTheToolItsManPageAndItsCompletionInPlace) {
  TempDir prefix;
  const Outcome installed =
      runToEnd({CMAKE_COMMAND, "--install", PROJECT_BINARY_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string tool = prefix / "bin/tovin-manifest";
  const std::string page = prefix / "share/man/man1/tovin-manifest.1";
  const std::string completion = prefix / "share/bash-completion/completions/tovin-manifest";
  EXPECT_EQ(runToEnd({tool, "--version"}).out, "tovin-manifest " TOVIN_VERSION "\n");
  ASSERT_TRUE(fs::exists(page));
  ASSERT_TRUE(fs::exists(completion));

  if (::access("/usr/bin/man", X_OK) == 0) {
    const Outcome shown = runToEnd({"/usr/bin/env", "MANWIDTH=100", "/usr/bin/man", "-l", page});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Every command's help, as the tool prints it.
    for (const char* command : kCommands) {
      EXPECT_NE(shown.out.find(std::string("Usage: tovin-manifest ") + command), std::string::npos)
          << command;
    }
    EXPECT_NE(shown.out.find("Then checks the chunk store at URLstore/"), std::string::npos);
  } else {
    std::cerr << "man is not installed: the page is not rendered\n";
  }

  const Outcome loaded =
      runToEnd({"/bin/bash", "-c",
                "source \"$1\" && complete -p tovin-manifest && "
                "COMP_WORDS=(tovin-manifest verify --min-) COMP_CWORD=2 && _tovin_manifest && "
                "echo \"${COMPREPLY[*]}\" && "
                "COMP_WORDS=(tovin-manifest pu) COMP_CWORD=1 && _tovin_manifest && "
                "echo \"${COMPREPLY[*]}\"",
                "bash", completion});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out,
            "complete -o filenames -F _tovin_manifest tovin-manifest\n"
            "--min-days --min-sequence\n"
            "publish\n");
}

}  // namespace
}  // namespace tovin::test
