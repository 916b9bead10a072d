// The configure-time check of UPDATE_TUF_ROOT and of its combination with
// UPDATE_PUBLIC_KEY, run by CMake itself: a root the launcher would refuse at every start
// is refused when the build is configured.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tovin::test {
namespace {

// CMake wraps long messages; the text with the line breaks and runs of blanks taken out.
std::string flat(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') continue;
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out += ch;
  }
  return out;
}

TEST(TufRootOption, OnlyRootMetadataIsBuiltIn) {
  TempDir dir;
  const std::string root = readFile(TEST_TUF_KEYS "/initial-root.json").value();
  writeFile(dir / "targets.json",
            "{\"signed\": {\"_type\": \"targets\", \"version\": 1}, \"signatures\": []}");
  writeFile(dir / "broken.json", root.substr(0, root.size() / 2));
  writeFile(dir / "unsigned.json", "{\"signed\": " +
                                       root.substr(root.find("\"signed\":") + 9,
                                                   root.rfind('}') - root.find("\"signed\":") - 9) +
                                       ", \"signatures\": []}");
  writeFile(dir / "large.json", root + std::string(512 * 1024, ' '));
  writeFile(dir / "check.cmake", "include(\"" PROJECT_SOURCE_DIR
                                 "/cmake/PublicKeys.cmake\")\n"
                                 "tovin_tuf_root_text(text \"${ROOT}\")\n"
                                 "message(\"${text}\")\n");
  const struct {
    const char* name;
    std::string file;
    std::string error;  // a part of CMake's message; empty when accepted
  } cases[] = {
      {"root.json, version 1", TEST_TUF_KEYS "/initial-root.json", ""},
      {"missing", dir / "none.json", "UPDATE_TUF_ROOT: no file '" + dir / "none.json" + "'"},
      {"a folder", dir.path(), "UPDATE_TUF_ROOT: no file"},
      {"targets metadata", dir / "targets.json", "is targets metadata, not root metadata"},
      {"not JSON to its end", dir / "broken.json", "is not root metadata: "},
      {"not signed", dir / "unsigned.json", "is not signed"},
      {"a private key", TEST_TUF_KEYS "/root-1.pem", "holds a private key"},
      {"larger than a root may be", dir / "large.json", "more than the 524288 a root may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome checked = runToEnd({CMAKE_COMMAND, "-DROOT=" + c.file, "-P", dir / "check.cmake"});
    if (c.error.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
      // The file's bytes, each as an escape: its first, '{', and a line of them.
      EXPECT_EQ(checked.err.rfind("    \"\\x7b", 0), 0u) << checked.err.substr(0, 200);
    } else {
      EXPECT_NE(checked.status, 0);
      EXPECT_NE(flat(checked.err).find(c.error), std::string::npos) << checked.err;
    }
  }
}

TEST(TufRootOption, IsNotCombinedWithPublicKeys) {
  TempDir dir;
  writeFile(dir / "check.cmake", "include(\"" PROJECT_SOURCE_DIR
                                 "/cmake/PublicKeys.cmake\")\n"
                                 "function(add_library)\nendfunction()\n"
                                 "function(target_include_directories)\nendfunction()\n"
                                 "tovin_public_keys(both \"" TEST_PUBLIC_KEY
                                 "\" TUF_ROOT \"" TEST_TUF_KEYS "/initial-root.json\")\n");
  Outcome checked = runToEnd({CMAKE_COMMAND, "-P", dir / "check.cmake"});
  EXPECT_NE(checked.status, 0);
  EXPECT_NE(flat(checked.err).find("UPDATE_TUF_ROOT and UPDATE_PUBLIC_KEY cannot be combined"),
            std::string::npos)
      << checked.err;
}

}  // namespace
}  // namespace tovin::test
