// The project's scripts talk to the publisher who runs them: every one answers --help
// with its usage, and scripts/package names a wrong key file in one line before it
// builds anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/signing.h"
#include "support/test_support.h"

namespace tovin::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScripts = PROJECT_SOURCE_DIR "/scripts";

// Every executable file below scripts/ (a sourced library has no usage of its own).
std::vector<std::string> executableScripts() {
  std::vector<std::string> scripts;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kScripts)) {
    if (!entry.is_regular_file()) continue;
    if ((fs::status(entry.path()).permissions() & fs::perms::owner_exec) == fs::perms::none) {
      continue;
    }
    scripts.push_back(entry.path());
  }
  return scripts;
}

TEST(ScriptsTest, EveryScriptAnswersHelpWithItsUsage) {
  const std::vector<std::string> scripts = executableScripts();
  ASSERT_GE(scripts.size(), 10u);
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    const std::string name = fs::path(script).lexically_relative(PROJECT_SOURCE_DIR).string();
    Outcome help = runToEnd({script, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: " + name)) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST(ScriptsTest, PackageNamesAWrongKeyFileInOneLine) {
  TempDir dir;
  const KeyPair keys = testKeyPair();
  const std::string notAKey = dir / "notes.txt";
  writeFile(notAKey, "my notes\n");
  const std::string rsa = dir / "rsa-public.pem";
  runOpenssl({"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
              dir / "rsa.pem"});
  runOpenssl({"pkey", "-in", dir / "rsa.pem", "-pubout", "-out", rsa});
  const struct {
    std::string file;
    std::string line;
  } cases[] = {
      {keys.privateFile, "scripts/package: '" + keys.privateFile +
                             "' is a private key; give its public key ('tovin-manifest keygen' "
                             "writes public-key.pem beside it)\n"},
      {notAKey, "scripts/package: '" + notAKey +
                    "' is not an Ed25519 public key in PEM (make a pair with 'tovin-manifest "
                    "keygen DIR')\n"},
      {rsa, "scripts/package: '" + rsa +
                "' is not an Ed25519 public key in PEM (make a pair with 'tovin-manifest "
                "keygen DIR')\n"},
      {dir / "missing.pem",
       "scripts/package: cannot read public key file '" + (dir / "missing.pem") + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The good key comes first: only the wrong one stops it, before anything is built.
    Outcome packaged =
        runToEnd({std::string(kScripts) + "/package", "--server-url", "https://a.example/",
                  "--public-key", keys.publicFile, "--public-key", c.file, "--dist", dir / "dist"});
    EXPECT_EQ(packaged.status, 2);
    EXPECT_EQ(packaged.err, c.line);
    EXPECT_FALSE(fs::exists(dir / "dist"));
  }
}

// A product name the launcher's build would refuse stops the packaging at once too.
TEST(ScriptsTest, PackageNamesAWrongProductInOneLine) {
  TempDir dir;
  for (const std::string& product :
       std::vector<std::string>{"my game", "..", std::string(256, 'a')}) {
    SCOPED_TRACE(product);
    Outcome packaged = runToEnd({std::string(kScripts) + "/package", "--server-url",
                                 "https://a.example/", "--public-key", testKeyPair().publicFile,
                                 "--product", product, "--dist", dir / "dist"});
    EXPECT_EQ(packaged.status, 2);
    EXPECT_EQ(packaged.err, "scripts/package: --product '" + product +
                                "' is refused: a product name is 1 to 255 ASCII letters, "
                                "digits, '.', '_' and '-'\n");
    EXPECT_FALSE(fs::exists(dir / "dist"));
  }
}

// An update address the launcher's build would refuse stops the packaging at once too, in
// the build's own words.
TEST(ScriptsTest, PackageNamesAWrongServerUrlInOneLine) {
  TempDir dir;
  const std::string form =
      "' must be an https URL with a host, an optional port and path, no query or fragment, "
      "and must end in '/' (for example https://updates.example.com/game/)\n";
  const std::string characters =
      "' holds a blank, a quote, a backslash or a non-printable character\n";
  const struct {
    std::string url;
    std::string problem;
  } cases[] = {
      {"https://updates.example.com", form},
      {"http://updates.example.com/", form},
      {"https://updates.example.com/game/?x=1/", form},
      {"https://updates.example.com/my game/", characters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome packaged = runToEnd(
        {std::string(kScripts) + "/package", "--server-url", c.url, "--dist", dir / "dist"});
    EXPECT_EQ(packaged.status, 2);
    EXPECT_EQ(packaged.err, "scripts/package: --server-url '" + c.url + c.problem);
    EXPECT_FALSE(fs::exists(dir / "dist"));
  }
}

}  // namespace
}  // namespace tovin::test
