// Release metadata as the launcher reads and verifies it, against repositories written by
// @tufjs/models and canonical forms made by @tufjs/canonical-json (npm).
#include "release/tuf_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/signature.h"
#include "release/tuf_json.h"
#include "release/tuf_verify.h"
#include "support/test_support.h"
#include "support/tuf_repository.h"

namespace tovin {
namespace {

using test::TempDir;

// Returns the whole file or throws std::runtime_error naming the path. GoogleTest reports a thrown
// exception as a failure of the test that threw it, so a missing repository file stops that test
// and names the file.
std::string fileOf(const std::string& path) {
  std::optional<std::string> text = test::readFile(path);
  if (!text) throw std::runtime_error("no file " + path);
  return *text;
}

// Replaces the first `from` in `text`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // Throwing when `from` is absent means a case whose text no longer appears fails loudly instead
  // of quietly testing the unedited bytes.
  if (at == std::string::npos) throw std::runtime_error("no \"" + from + "\" to replace");
  text.replace(at, from.size(), to);
  return text;
}

// Each input is canonicalized twice, here by canonicalJson and under node by
// @tufjs/canonical-json, and the two texts must match byte for byte.
TEST(TufJson, CanonicalFormIsTheOneTufJsSigns) {
  // Each input's canonical form as @tufjs/canonical-json writes it, one per line.
  const std::vector<std::string> inputs = {
      R"({"b": 1, "a": [true, false, null], "c": {"z": "", "y": -7}})",
      R"(  {"text": "quote \" backslash \\ slash \/ tab \t newline \n nul \u0000"}  )",
      R"({"é": "\u00e9\u20ac\ud83d\ude00", "e": "é", "E": "plain"})",
      R"([-0, 0, 9007199254740991, -9007199254740991, [], {}, [[]]])",
      R"({"keyval": {"public": "ab"}, "keytype": "ed25519", "scheme": "ed25519"})",
  };
  TempDir dir;
  // canonicalize returns a string and JSON.stringify quotes it, so node prints one JSON string
  // literal per input. An escaped newline inside a form therefore cannot split its line.
  std::string script =
      "const {canonicalize} = require('@tufjs/canonical-json');\n"
      "for (const s of JSON.parse(process.argv[2]))"
      " console.log(JSON.stringify(canonicalize(JSON.parse(s))));\n";
  std::string list = "[";
  for (const std::string& input : inputs) {
    JsonValue asString;
    asString.type = JsonType::kString;
    asString.text = input;
    // The inputs reach node as one JSON array of string literals in a single argument. The comma
    // goes before every element but the first, since until then the list holds only "[".
    list += (list.size() > 1 ? "," : "") + canonicalJson(asString);
  }
  list += "]";
  test::writeFile(dir / "canonical.js", script);
  const std::string out = test::outputOf(
      {"/usr/bin/env", "NODE_PATH=" + test::tufNodeModules(), "node", dir / "canonical.js", list});
  // Offset in out where the next unread line starts. Each pass takes the text up to the next
  // newline and then moves just past it.
  size_t line = 0;
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const size_t end = out.find('\n', line);
    ASSERT_NE(end, std::string::npos);
    // Parsing the printed literal undoes JSON.stringify's quoting, which leaves the canonical text
    // itself in expected->text.
    Result<JsonValue> expected = parseJson(out.substr(line, end - line));
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    line = end + 1;
    // The inputs carry blanks, escapes and unsorted names. This checks that parsing and rewriting
    // reach the same form as the reference, not that an input already is canonical.
    Result<JsonValue> value = parseJson(input);
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(canonicalJson(*value), expected->text);
  }
}

// Every refusal must be reported as ErrorKind::Signature, with a message containing its case's
// text.
TEST(TufJson, RefusesWhatTheCanonicalFormCannotWrite) {
  std::string deep;
  // This is one more "[" than kMaxJsonDepth allows, and the document also ends unclosed. The case
  // expects "nested deeper", so the depth limit must be reported first.
  for (size_t i = 0; i <= kMaxJsonDepth; ++i) deep += "[";
  std::string many = "[";
  // kMaxJsonValues numbers with commas and then one more, so the array holds kMaxJsonValues + 1
  // numbers besides itself.
  for (size_t i = 0; i < kMaxJsonValues; ++i) many += "0,";
  many += "0]";
  // Offsets count from zero. In {"version": 1.0}, byte 13 is the '.', where the integer part ends.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"nothing", "", "byte 0: the document ends where a value should be"},
      {"a fraction", R"({"version": 1.0})", "byte 13: a number that is not an integer"},
      {"an exponent", R"({"version": 1e3})", "not an integer"},
      {"a leading zero", "[01]", "leading zero"},
      {"beyond 64 bits", "[9223372036854775808]", "beyond 64 bits"},
      {"a name twice", R"({"keyid": "a", "sig": "b", "keyid": "c"})",
       "the member name \"keyid\" is given twice"},
      {"a lone high surrogate", R"(["\ud800"])", "lone UTF-16 surrogate"},
      {"a lone low surrogate", R"(["\udc00x"])", "lone UTF-16 surrogate"},
      {"bytes that are not UTF-8", "[\"\xC0\xAF\"]", "not UTF-8"},
      {"a raw control character", "[\"a\tb\"]", "control character"},
      {"an unknown escape", R"(["\x"])", "unknown escape"},
      {"a cut string", "[\"abc", "ends inside a string"},
      {"a second document", "{} {}", "more after the document's end"},
      {"too deep", deep, "nested deeper"},
      {"too many values", many, "more values than metadata may hold"},
      {"a bare word", "[nul]", "no JSON value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JsonValue> value = parseJson(c.text);
    ASSERT_FALSE(value.ok());
    EXPECT_NE(value.error().message().find(c.error), std::string::npos) << value.error().message();
    EXPECT_EQ(value.error().kind(), ErrorKind::Signature);
  }
}

// A repository of @tufjs/models, version 1 of each role, with a 2-of-3 root.
class TufMetadataTest : public ::testing::Test {
 protected:
  // Each test gets its own TempDir. The writer builds version 1 of every role there and serves it
  // under s0, where served reads it.
  void SetUp() override {
    test::writeTufRepository(dir_.path(),
                             {"init rootKeys=3 rootThreshold=2 product=game", "serve s0"});
  }
  std::string served(const std::string& name) const {
    return fileOf(dir_ / ("s0/metadata/" + name));
  }

  TempDir dir_;
};

TEST_F(TufMetadataTest, ReadsAndVerifiesEachRoleAsWritten) {
  Result<TufMetadata<TufRoot>> root = decodeTufRoot(served("1.root.json"));
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->role.common.version, 1u);
  EXPECT_EQ(root->role.common.specVersion, "1.0.31");
  EXPECT_TRUE(root->role.consistentSnapshot);
  EXPECT_EQ(root->role.role(TufRole::kRoot).threshold, 2u);
  EXPECT_EQ(root->role.role(TufRole::kRoot).keyIds.size(), 3u);
  // Six keys in all, three of them listed under the root role.
  EXPECT_EQ(root->role.keys.size(), 6u);
  // The writer names each key by the digest of its canonical form.
  for (const auto& [id, key] : root->role.keys) {
    EXPECT_TRUE(key.isEd25519());
    // tufKeyId recomputes the ID from the key alone, so it must equal the name the writer stored
    // the key under.
    EXPECT_EQ(tufKeyId(key).value(), id);
  }
  // The root's own roles supply the keys for all four checks. The root verifies itself with 2 of
  // its 3 keys, then every other role is verified the same way.
  const TufRoot& keys = root->role;
  EXPECT_TRUE(verifyTufThreshold(*root, keys, TufRole::kRoot).ok());

  Result<TufMetadata<TufTimestamp>> timestamp = decodeTufTimestamp(served("timestamp.json"));
  ASSERT_TRUE(timestamp.ok()) << timestamp.error().message();
  EXPECT_EQ(timestamp->role.snapshot.version, 1u);
  EXPECT_EQ(timestamp->role.common.expires, parseUtcTime("2100-01-01T00:00:00Z"));
  EXPECT_TRUE(verifyTufThreshold(*timestamp, keys, TufRole::kTimestamp).ok());

  Result<TufMetadata<TufSnapshot>> snapshot = decodeTufSnapshot(served("1.snapshot.json"));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  EXPECT_EQ(snapshot->role.meta.at("targets.json").version, 1u);
  EXPECT_TRUE(verifyTufThreshold(*snapshot, keys, TufRole::kSnapshot).ok());

  Result<TufMetadata<TufTargets>> targets = decodeTufTargets(served("1.targets.json"));
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  const TufTargetFile& manifest = targets->role.targets.at("manifest-linux.json");
  EXPECT_EQ(manifest.length, 3u);
  EXPECT_EQ(manifest.product, "game");
  ASSERT_EQ(manifest.hashes.size(), 1u);
  EXPECT_EQ(manifest.hashes[0].first, "sha256");
  EXPECT_TRUE(verifyTufThreshold(*targets, keys, TufRole::kTargets).ok());

  // A role's keys verify only that role.
  EXPECT_FALSE(verifyTufThreshold(*targets, keys, TufRole::kSnapshot).ok());
}

// Gives "decoded" on success, a text no case expects. An input that wrongly decodes then fails the
// find with that word shown.
template <class T>
std::string errorOf(const Result<T>& result) {
  return result.ok() ? "decoded" : result.error().message();
}

TEST_F(TufMetadataTest, RefusesMalformedRoles) {
  const std::string root = served("1.root.json");
  const std::string timestamp = served("timestamp.json");
  // Each edit matches the writer's exact spacing and member order, and edited throws if the text
  // is absent. Each message names the failing member by its path from the top, such as
  // signed.version. The trailing blanks are whitespace JSON allows after a document, so only the
  // size cap can refuse them; it is 16384 bytes.
  const struct {
    const char* name;
    std::string text;
    bool asRoot;
    const char* error;
  } cases[] = {
      {"a timestamp read as root", timestamp, true, "signed._type: is \"timestamp\", not \"root\""},
      {"another major version", edited(root, "\"1.0.31\"", "\"2.0.0\""), true,
       "signed.spec_version: \"2.0.0\" is not a version 1"},
      {"version 0", edited(timestamp, "\"version\": 1,", "\"version\": 0,"), false,
       "signed.version: is below 1"},
      {"a version as text", edited(timestamp, "\"version\": 1,", "\"version\": \"1\","), false,
       "signed.version: is a string, not an integer"},
      {"no expiry", edited(timestamp, "\"expires\"", "\"expired\""), false,
       "signed.expires: is missing"},
      {"an expiry with a fraction of a second", edited(timestamp, "00:00:00Z", "00:00:00.5Z"),
       false, "is not a time"},
      {"threshold 0", edited(root, "\"threshold\": 2", "\"threshold\": 0"), true,
       "signed.roles.root.threshold: is below 1"},
      {"a role that is not top-level", edited(root, "\"snapshot\": {", "\"mirror\": {"), true,
       "signed.roles.mirror: is not a top-level role"},
      {"no snapshot in the timestamp", edited(timestamp, "\"snapshot.json\"", "\"other.json\""),
       false, "signed.meta.snapshot.json: is missing"},
      {"a negative length",
       edited(timestamp, "\"version\": 1\n", "\"version\": 1, \"length\": -4\n"), false,
       "signed.meta.snapshot.json.length: is below 1"},
      {"no signatures", edited(timestamp, "\"signatures\"", "\"signaturez\""), false,
       "signatures: is missing"},
      {"blanks beyond the cap", timestamp + std::string(kMaxTimestampBytes, ' '), false,
       "more than the 16384 it may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // asRoot picks the decoder. For the first case, that choice is all that makes valid timestamp
    // bytes fail.
    const std::string message =
        c.asRoot ? errorOf(decodeTufRoot(c.text)) : errorOf(decodeTufTimestamp(c.text));
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

// Each case builds a fresh repository, makes a second root, publishes and serves it. It then
// checks the served snapshot against that root. Duplicate signatures, one key under two IDs, a key
// the rotation dropped and another role's key each add nothing to the count.
TEST(TufThreshold, CountsEachKeyOnce) {
  const struct {
    const char* name;
    std::vector<std::string> commands;  // after init, then "root", "publish" and "serve s"
    const char* error;                  // nullptr: the snapshot verifies
  } cases[] = {
      {"two of two keys", {"addkey snapshot", "threshold snapshot 2"}, nullptr},
      {"one of two keys",
       {"addkey snapshot", "threshold snapshot 2", "signwith snapshot 1"},
       "snapshot metadata is signed by 1 of the 2 keys it needs"},
      {"one signature given twice",
       {"addkey snapshot", "threshold snapshot 2", "signwith snapshot 1", "dupsig snapshot on"},
       "signed by 1 of the 2 keys"},
      {"one key under two key IDs",
       {"dupkey snapshot", "threshold snapshot 2"},
       "signed by 1 of the 2 keys"},
      {"a key the new root no longer lists",
       {"keep snapshot old", "rotate snapshot", "signwith snapshot old"},
       "signed by 0 of the 1 keys"},
      {"the timestamp's key",
       {"keep timestamp t", "signwith snapshot t"},
       "signed by 0 of the 1 keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With consistent=0 the snapshot is served as snapshot.json, with no version in its name,
    // while the new root is read as 2.root.json.
    std::vector<std::string> commands = {"init consistent=0"};
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    commands.insert(commands.end(), {"root", "publish", "serve s"});
    test::writeTufRepository(dir.path(), commands);
    Result<TufMetadata<TufRoot>> root = decodeTufRoot(fileOf(dir / "s/metadata/2.root.json"));
    ASSERT_TRUE(root.ok()) << root.error().message();
    const std::string bytes = fileOf(dir / "s/metadata/snapshot.json");
    Result<TufMetadata<TufSnapshot>> snapshot = decodeTufSnapshot(bytes);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
    // The snapshot is checked against the second root's snapshot role, not against the root it may
    // have been signed under.
    const Status status = verifyTufThreshold(*snapshot, root->role, TufRole::kSnapshot);
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << status.error().message();
      // Any change to what is signed breaks it.
      Result<TufMetadata<TufSnapshot>> changed =
          decodeTufSnapshot(edited(bytes, "\"version\": 2", "\"version\": 3"));
      ASSERT_TRUE(changed.ok());
      EXPECT_FALSE(verifyTufThreshold(*changed, root->role, TufRole::kSnapshot).ok());
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message().find(c.error), std::string::npos)
        << status.error().message();
    // A threshold shortfall carries the same error kind as a parse failure.
    EXPECT_EQ(status.error().kind(), ErrorKind::Signature);
  }
}

}  // namespace
}  // namespace tovin
