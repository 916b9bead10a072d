// Signature files as the launcher reads and judges them, against files and keys made by
// the openssl command line.
#include "release/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/signing.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::KeyPair;
using test::TempDir;

// The manifest bytes every case signs. Only their size and SHA-256 reach a statement, as its
// length and sha256 lines, and the size counts the final newline.
const std::string kManifest = R"([{"path":"tovin","hash":"00"}])"
                              "\n";

// value() throws when the file is absent, so a missing key file stops the test instead of passing
// an empty PEM on.
std::string keyPem(const KeyPair& pair) {
  return test::readFile(pair.publicFile).value();
}

// The string_views point into `pems`, which must outlive the call. A load error becomes an
// exception, so a bad PEM in a verify case aborts the test instead of being read as a verification
// result. An empty list loads without error, which the "no keys at all" case relies on.
std::vector<Ed25519Key> load(const std::vector<std::string>& pems) {
  std::vector<std::string_view> views(pems.begin(), pems.end());
  Result<std::vector<Ed25519Key>> keys = loadPublicKeys(views);
  if (!keys.ok()) throw std::runtime_error(keys.error().message());
  return std::move(*keys);
}

// Replaces the first `from` in `text`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  // When `from` is absent, find gives npos and replace throws std::out_of_range. A case whose
  // pattern does not occur therefore fails loudly instead of quietly testing the unedited good
  // text.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each case signs kManifest with the openssl command line, parses the result, checks every
// statement field and checks that the launcher's writer rebuilds the same text byte for byte.
TEST(SignatureFile, ReadsWhatTheOpensslCommandLineWrites) {
  const KeyPair key = test::testKeyPair();
  // A sequence of nullopt makes signatureFor write the first format, which the parser reports as
  // version 1. Any other sequence gives the second format, version 2.
  const struct {
    const char* name;
    test::Statement fields;
    int version;
  } cases[] = {
      {"first format, no expiry", {.sequence = std::nullopt}, 1},
      {"first format, expires", {.sequence = std::nullopt, .expires = "2027-01-31T12:00:00Z"}, 1},
      {"release 42 of no product", {.sequence = 42}, 2},
      {"the largest release of a product, expires",
       {.product = "my.game_2-linux",
        .sequence = 18446744073709551615ull,
        .expires = "2027-01-31T12:00:00Z"},
       2},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case's name, since the cases share one loop.
    SCOPED_TRACE(c.name);
    const std::string text = test::signatureFor(kManifest, key.privateFile, c.fields);
    Result<SignatureFile> file = parseSignatureFile(text);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->statement.version, c.version);
    // Version 1 files carry no file line, so the parser leaves the name empty however the fields
    // were set.
    EXPECT_EQ(file->statement.file, c.version == 1 ? "" : c.fields.file);
    EXPECT_EQ(file->statement.product, c.fields.product);
    // An absent sequence parses as 0. The verify test relies on this when a first-format file
    // meets an installed release 1 and is reported as release 0.
    EXPECT_EQ(file->statement.sequence, c.fields.sequence.value_or(0));
    // The length line is the manifest's byte count: the JSON array plus its newline.
    EXPECT_EQ(file->statement.length, kManifest.size());
    EXPECT_EQ(file->statement.sha256, test::sha256Hex(kManifest));
    EXPECT_EQ(file->statement.expires.has_value(), c.fields.expires.has_value());
    if (c.fields.expires) {
      // Printing the parsed time back with utcTimeText must give the exact text that was signed,
      // so parsing loses no precision or zone.
      EXPECT_EQ(utcTimeText(*file->statement.expires), *c.fields.expires);
    }
    // statementText holds every byte before the signature line, header through the last statement
    // line, newlines included.
    EXPECT_EQ(file->statementText, text.substr(0, text.find("signature: ")));
    // An Ed25519 signature is always 64 bytes, whatever the statement.
    EXPECT_EQ(file->signature.size(), 64u);
    // And the launcher's own writer gives back the very same bytes.
    EXPECT_EQ(signatureFileText(statementText(file->statement), file->signature), text);
  }
}

// Each case makes one change to an otherwise good version 2 file. The message must name the first
// line that breaks the rules, numbered as in the version 2 layout.
TEST(SignatureFile, RefusesAnythingButTheExactFormat) {
  const std::string good = test::signatureFor(
      kManifest, test::testKeyPair().privateFile,
      test::Statement{.product = "mygame", .sequence = 42, .expires = "2027-01-31T12:00:00Z"});
  // Runs from "signature: " to the end, newline included, so appending it yields a second complete
  // signature line.
  const std::string signatureLine = good.substr(good.find("signature: "));
  // Only its first nine characters are used: "sha256: " plus the first hex digit, as an anchor for
  // edits.
  const std::string digest = "sha256: " + test::sha256Hex(kManifest);
  // The version 2 layout runs header, file, product, sequence, length, sha256, optional expires,
  // then signature, and each message below is for one of these lines.
  const std::string header =
      "line 1 is not \"tovin manifest signature v2\" (or \"tovin manifest signature v1\")";
  const std::string fileLine = "line 2 should be \"file: \" and the manifest's file name";
  const std::string productLine =
      "line 3 should be \"product: \" and a name of letters, digits, '.', '_' or '-'";
  const std::string sequenceLine = "line 4 should be \"sequence: \" and the release's number";
  const std::string lengthLine = "line 5 should be \"length: \" and the manifest's size in bytes";
  // The "short digest" case drops one hex digit, leaving 63, and the "upper-case digest" case
  // swaps the first digit for 'A'. Both fall under this one message.
  const std::string digestLine =
      "line 6 should be \"sha256: \" and 64 lowercase hexadecimal digits";
  const std::string expiresLine =
      "line 7 should be \"expires: \" and a time such as 2027-01-31T12:00:00Z";
  // Sixty-four bytes in base64 is 88 characters ending "==". Dropping one '=', adding '!' or
  // changing the character before "==" all fail here. That character carries four zero bits past
  // the last byte, and adding one to it sets one of them. A strict decoder refuses this, though
  // the 64 bytes would decode the same.
  const std::string signatureLine8 = "line 8 should be \"signature: \" and 64 bytes in base64";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "the file is empty"},
      {"cut inside the signature line", good.substr(0, good.size() - 20), "it ends inside line 8"},
      {"cut after the statement", good.substr(0, good.find("signature: ")),
       "it ends before its signature line"},
      {"no final newline", good.substr(0, good.size() - 1), "it ends inside line 8"},
      {"an HTML page", "<html>\n", header},
      {"a later version", edited(good, "v2", "v3"), header},
      {"CRLF line ends", edited(good, "v2\n", "v2\r\n"), header},
      {"the first format's header over the new lines", edited(good, "v2", "v1"),
       "line 2 should be \"length: \" and the manifest's size in bytes"},
      {"no file line", edited(good, "file: manifest-linux.json\n", ""), fileLine},
      {"a file name with a folder", edited(good, "file: ", "file: ../"), fileLine},
      {"a file name of two dots", edited(good, "file: manifest-linux.json", "file: .."), fileLine},
      {"an empty product", edited(good, "product: mygame", "product: "), productLine},
      {"a product with a blank", edited(good, "product: mygame", "product: my game"), productLine},
      {"no sequence", edited(good, "sequence: 42\n", ""), sequenceLine},
      {"sequence with a leading zero", edited(good, "sequence: ", "sequence: 0"), sequenceLine},
      {"sequence beyond 64 bits", edited(good, "sequence: 42", "sequence: 18446744073709551616"),
       sequenceLine},
      {"length with a leading zero", edited(good, "length: ", "length: 0"), lengthLine},
      {"length beyond 64 bits", edited(good, "length: ", "length: 99999999999999999999"),
       lengthLine},
      {"negative length", edited(good, "length: ", "length: -"), lengthLine},
      {"upper-case digest", edited(good, digest.substr(0, 9), "sha256: A"), digestLine},
      {"short digest", edited(good, digest.substr(0, 9), "sha256: "), digestLine},
      {"no such day", edited(good, "2027-01-31", "2027-02-30"), expiresLine},
      {"time without its zone", edited(good, "12:00:00Z", "12:00:00"), expiresLine},
      {"unknown line", edited(good, "expires: ", "comment: "),
       "line 7 should be \"signature: \" and 64 bytes in base64"},
      {"signature of 63 bytes", edited(good, "==\n", "=\n"), signatureLine8},
      {"signature not base64", edited(good, "signature: ", "signature: !"), signatureLine8},
      {"signature in base64 with bits set in its padding",
       edited(good, good.substr(good.size() - 4),
              std::string(1, good[good.size() - 4] + 1) + "==\n"),
       signatureLine8},
      {"text after the signature", good + "more\n", "text follows its signature line"},
      {"the signature twice", good + signatureLine, "text follows its signature line"},
  };
  // Every case must fail, and with exactly the expected message, not just any error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SignatureFile> file = parseSignatureFile(c.text);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), c.error);
  }
}

// Order of checks: the key match comes before the release number, since an old release by an
// untrusted key reports the key. The manifest's size and hash come after the signature. Any
// statement edit after signing fails the key match. An expiry equal to `now` already counts as
// expired. A sequence equal to minSequence is accepted.
TEST(VerifyManifestSignature, EachKindOfRefusal) {
  TempDir dir;
  const KeyPair key = test::testKeyPair();
  // Made fresh in the temporary folder, so it is trusted only in cases that list its public key.
  const KeyPair other = test::makeKeyPair(dir.path(), "other");
  // One byte longer than kManifest, so both its length and its hash differ from the manifest
  // received.
  const std::string other2 = kManifest + " ";
  const std::time_t now = 1800000000;  // 2027-01-15T08:00:00Z
  const std::string& mine = key.privateFile;
  using test::Statement;
  const struct {
    const char* name;
    std::string signatureFile;
    std::vector<std::string> keys;
    std::string manifest;
    // Each case leaves its defaults for a launcher of no product with nothing installed, expecting
    // success with the first key.
    std::string product = "";  // the launcher's
    uint64_t minSequence = 0;  // the release it has installed
    std::string error = "";    // empty: verifies
    // The index, within `keys`, of the key the signature must match.
    size_t signer = 0;
  } cases[] = {
      {"signed, no expiry", test::signatureFor(kManifest, mine), {keyPem(key)}, kManifest},
      {"expires after now",
       test::signatureFor(kManifest, mine, "2027-01-15T08:00:01Z"),
       {keyPem(key)},
       kManifest},
      {"signed by the second of two keys",
       test::signatureFor(kManifest, other.privateFile),
       {keyPem(key), keyPem(other)},
       kManifest,
       "",
       0,
       "",
       1},
      {"another key",
       test::signatureFor(kManifest, other.privateFile),
       {keyPem(key)},
       kManifest,
       "",
       0,
       "signature does not match any key this launcher trusts"},
      {"no keys at all",
       test::signatureFor(kManifest, mine),
       {},
       kManifest,
       "",
       0,
       "signature does not match any key this launcher trusts"},
      {"statement altered after signing",
       edited(test::signatureFor(kManifest, mine), "sequence: 1", "sequence: 9"),
       {keyPem(key)},
       kManifest,
       "",
       0,
       "signature does not match any key this launcher trusts"},
      {"another manifest",
       test::signatureFor(other2, mine),
       {keyPem(key)},
       kManifest,
       "",
       0,
       "signature does not match the manifest: signed " + std::to_string(other2.size()) +
           " bytes with SHA-256 " + test::sha256Hex(other2).substr(0, 16) + "..., received " +
           std::to_string(kManifest.size()) + " bytes with SHA-256 " +
           test::sha256Hex(kManifest).substr(0, 16) + "..."},
      {"expired the moment before",
       test::signatureFor(kManifest, mine, "2027-01-15T08:00:00Z"),
       {keyPem(key)},
       kManifest,
       "",
       0,
       "signature expired on 2027-01-15T08:00:00Z"},
      {"the release installed, again",
       test::signatureFor(kManifest, mine, Statement{.sequence = 7}),
       {keyPem(key)},
       kManifest,
       "",
       7},
      {"an older release than the one installed",
       test::signatureFor(kManifest, mine, Statement{.sequence = 6}),
       {keyPem(key)},
       kManifest,
       "",
       7,
       "signature is for release 6, older than release 7 installed here"},
      {"an older release by another key: the key is what is wrong",
       test::signatureFor(kManifest, other.privateFile, Statement{.sequence = 6}),
       {keyPem(key)},
       kManifest,
       "",
       7,
       "signature does not match any key this launcher trusts"},
      {"another platform's manifest",
       test::signatureFor(kManifest, mine, Statement{.file = "manifest-windows.json"}),
       {keyPem(key)},
       kManifest,
       "",
       0,
       "signature is for manifest-windows.json, not manifest-linux.json"},
      {"another product's release",
       test::signatureFor(kManifest, mine, Statement{.product = "othergame"}),
       {keyPem(key)},
       kManifest,
       "mygame",
       0,
       "signature is for the product othergame, not mygame"},
      {"a release for no product, in a launcher for one",
       test::signatureFor(kManifest, mine),
       {keyPem(key)},
       kManifest,
       "mygame",
       0,
       "signature names no product; this launcher is for mygame"},
      {"its own product's release",
       test::signatureFor(kManifest, mine, Statement{.product = "mygame"}),
       {keyPem(key)},
       kManifest,
       "mygame"},
      {"a product's release, in a launcher for any",
       test::signatureFor(kManifest, mine, Statement{.product = "mygame"}),
       {keyPem(key)},
       kManifest},
      {"the first format, nothing installed",
       test::signatureFor(kManifest, mine, Statement{.sequence = std::nullopt}),
       {keyPem(key)},
       kManifest},
      {"the first format, once a numbered release is installed",
       test::signatureFor(kManifest, mine, Statement{.sequence = std::nullopt}),
       {keyPem(key)},
       kManifest,
       "",
       1,
       "signature is for release 0, older than release 1 installed here"},
      {"the first format, in a launcher for a product",
       test::signatureFor(kManifest, mine, Statement{.sequence = std::nullopt}),
       {keyPem(key)},
       kManifest,
       "mygame",
       0,
       "signature names no product; this launcher is for mygame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded per case because each case lists its own trusted keys. A list with no keys still
    // loads, to an empty vector.
    const std::vector<Ed25519Key> keys = load(c.keys);
    // Only the received manifest's size and hex SHA-256 are passed, never its bytes. Every case
    // expects manifest-linux.json, so a file line naming another platform's manifest is refused.
    Result<VerifiedStatement> verified =
        checkSignatureFile(c.signatureFile, keys, c.manifest.size(), test::sha256Hex(c.manifest),
                           {"manifest-linux.json", c.product, c.minSequence, now});
    if (c.error.empty()) {
      ASSERT_TRUE(verified.ok()) << verified.error().message();
      EXPECT_EQ(verified->signer, c.signer);
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

// openssl makes a well-formed P-256 public key, so the refusal is for its key type rather than its
// PEM.
TEST(PublicKeys, OnlyEd25519PublicKeysLoad) {
  TempDir dir;
  test::runOpenssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    dir / "ec.pem"});
  test::runOpenssl({"pkey", "-in", dir / "ec.pem", "-pubout", "-out", dir / "ec.pub.pem"});
  // Also reused below as the base for the damaged-base64 edit and the "after other text" case.
  const std::string ed25519 = keyPem(test::testKeyPair());
  const struct {
    const char* name;
    std::string pem;
    std::string error;
  } cases[] = {
      {"Ed25519", ed25519, ""},
      {"Ed25519 after other text", "a comment\n" + ed25519, ""},
      {"P-256", *test::readFile(dir / "ec.pub.pem"),
       "key 1: a public key of type id-ecPublicKey, not Ed25519"},
      {"a private key", *test::readFile(test::testKeyPair().privateFile),
       "key 1: no PEM public key (\"-----BEGIN PUBLIC KEY-----\")"},
      {"damaged base64", edited(ed25519, "MCow", "MCo!"),
       "key 1: no PEM public key (\"-----BEGIN PUBLIC KEY-----\")"},
      {"empty", "", "key 1: no PEM public key (\"-----BEGIN PUBLIC KEY-----\")"},
  };
  // Every case loads one PEM, so each message refers to key 1. The count starts at 1, not 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view refers to c.pem, which lives for the whole iteration, so the one-element span stays
    // valid through the call.
    const std::string_view pem = c.pem;
    Result<std::vector<Ed25519Key>> keys = loadPublicKeys({&pem, 1});
    if (c.error.empty()) {
      EXPECT_TRUE(keys.ok()) << keys.error().message();
    } else {
      ASSERT_FALSE(keys.ok());
      EXPECT_EQ(keys.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tovin
