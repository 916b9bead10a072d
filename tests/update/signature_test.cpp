// Signature files as the launcher reads and judges them, against files and keys made by
// the openssl command line.
#include "update/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/signing.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::KeyPair;
using test::TempDir;

// The manifest bytes every signature here covers, trailing newline included: 31 bytes, so a good
// statement's length line reads "length: 31".
const std::string kManifest = R"([{"path":"tovin","hash":"00"}])"
                              "\n";

std::string keyPem(const KeyPair& pair) {
  return test::readFile(pair.publicFile).value();
}

// Builds string_views into `pems`, so the strings must outlive the call. A key the loader refuses
// throws instead of returning, so a bad key fixture stops the case rather than showing up as a
// verification refusal.
std::vector<Ed25519Key> load(const std::vector<std::string>& pems) {
  std::vector<std::string_view> views(pems.begin(), pems.end());
  Result<std::vector<Ed25519Key>> keys = loadPublicKeys(views);
  if (!keys.ok()) throw std::runtime_error(keys.error().message());
  return std::move(*keys);
}

// Replaces the first `from` in `text`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  // `find` gives npos when `from` is absent, and std::string::replace then throws
  // std::out_of_range. A case whose edit does not apply therefore fails loudly instead of quietly
  // testing the unedited text.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(SignatureFile, ReadsWhatTheOpensslCommandLineWrites) {
  const KeyPair key = test::testKeyPair();
  for (const std::optional<std::string>& expires :
       {std::optional<std::string>(), std::optional<std::string>("2027-01-31T12:00:00Z")}) {
    SCOPED_TRACE(expires.value_or("no expiry"));
    const std::string text = test::signatureFor(kManifest, key.privateFile, expires);
    Result<SignatureFile> file = parseSignatureFile(text);
    ASSERT_TRUE(file.ok()) << file.error().message();
    // The statement's length is the manifest's byte count, newline included, and its digest is the
    // lowercase hex SHA-256 of those same bytes.
    EXPECT_EQ(file->statement.length, kManifest.size());
    EXPECT_EQ(file->statement.sha256, test::sha256Hex(kManifest));
    EXPECT_EQ(file->statement.expires.has_value(), expires.has_value());
    if (expires) {
      EXPECT_EQ(utcTimeText(*file->statement.expires), *expires);
    }
    // The signed statement is the text up to, but not including, the signature line.
    EXPECT_EQ(file->statementText, text.substr(0, text.find("signature: ")));
    // An Ed25519 signature is always 64 bytes.
    EXPECT_EQ(file->signature.size(), 64u);
    // And the launcher's own writer gives back the very same bytes.
    EXPECT_EQ(signatureFileText(statementText(file->statement), file->signature), text);
  }
}

TEST(SignatureFile, RefusesAnythingButTheExactFormat) {
  const std::string good =
      test::signatureFor(kManifest, test::testKeyPair().privateFile, "2027-01-31T12:00:00Z");
  // The whole last line with its newline, appended once more by "the signature twice".
  const std::string signatureLine = good.substr(good.find("signature: "));
  // "sha256: " is 8 characters, so digest.substr(0, 9) also takes the first hex digit. "upper-case
  // digest" swaps that digit for 'A', and "short digest" drops it, leaving 63 digits.
  const std::string digest = "sha256: " + test::sha256Hex(kManifest);
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "the file is empty"},
      {"cut inside the signature line", good.substr(0, good.size() - 20), "it ends inside line 5"},
      {"cut after the statement", good.substr(0, good.find("signature: ")),
       "it ends before its signature line"},
      {"no final newline", good.substr(0, good.size() - 1), "it ends inside line 5"},
      {"an HTML page", "<html>\n", "line 1 is not \"tovin manifest signature v1\""},
      {"another version", edited(good, "v1", "v2"),
       "line 1 is not \"tovin manifest signature v1\""},
      {"CRLF line ends", edited(good, "v1\n", "v1\r\n"),
       "line 1 is not \"tovin manifest signature v1\""},
      {"length with a leading zero", edited(good, "length: ", "length: 0"),
       "line 2 should be \"length: \" and the manifest's size in bytes"},
      {"length beyond 64 bits", edited(good, "length: ", "length: 99999999999999999999"),
       "line 2 should be \"length: \" and the manifest's size in bytes"},
      {"negative length", edited(good, "length: ", "length: -"),
       "line 2 should be \"length: \" and the manifest's size in bytes"},
      {"upper-case digest", edited(good, digest.substr(0, 9), "sha256: A"),
       "line 3 should be \"sha256: \" and 64 lowercase hexadecimal digits"},
      {"short digest", edited(good, digest.substr(0, 9), "sha256: "),
       "line 3 should be \"sha256: \" and 64 lowercase hexadecimal digits"},
      {"no such day", edited(good, "2027-01-31", "2027-02-30"),
       "line 4 should be \"expires: \" and a time such as 2027-01-31T12:00:00Z"},
      {"time without its zone", edited(good, "12:00:00Z", "12:00:00"),
       "line 4 should be \"expires: \" and a time such as 2027-01-31T12:00:00Z"},
      {"unknown line", edited(good, "expires: ", "comment: "),
       "line 4 should be \"signature: \" and 64 bytes in base64"},
      {"signature of 63 bytes", edited(good, "==\n", "=\n"),
       "line 5 should be \"signature: \" and 64 bytes in base64"},
      {"signature not base64", edited(good, "signature: ", "signature: !"),
       "line 5 should be \"signature: \" and 64 bytes in base64"},
      {"signature in base64 with bits set in its padding",
       edited(good, good.substr(good.size() - 4),
              std::string(1, good[good.size() - 4] + 1) + "==\n"),
       "line 5 should be \"signature: \" and 64 bytes in base64"},
      {"text after the signature", good + "more\n", "text follows its signature line"},
      {"the signature twice", good + signatureLine, "text follows its signature line"},
  };
  // ASSERT_FALSE ends the whole test at the first case that parses, and SCOPED_TRACE names that
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SignatureFile> file = parseSignatureFile(c.text);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), c.error);
  }
}

TEST(VerifyManifestSignature, EachKindOfRefusal) {
  TempDir dir;
  const KeyPair key = test::testKeyPair();
  const KeyPair other = test::makeKeyPair(dir.path(), "other");
  // The same manifest plus one space, 32 bytes, so its length and digest both differ from
  // kManifest.
  const std::string other2 = kManifest + " ";
  const std::time_t now = 1800000000;  // 2027-01-15T08:00:00Z
  const struct {
    const char* name;
    std::string signatureFile;
    std::vector<std::string> keys;
    std::string manifest;
    std::string error;  // empty: verifies
    // Index into `keys` of the key expected to verify; 0 unless a case says otherwise.
    size_t signer = 0;
  } cases[] = {
      {"signed, no expiry",
       test::signatureFor(kManifest, key.privateFile),
       {keyPem(key)},
       kManifest,
       ""},
      {"expires after now",
       test::signatureFor(kManifest, key.privateFile, "2027-01-15T08:00:01Z"),
       {keyPem(key)},
       kManifest,
       ""},
      {"signed by the second of two keys",
       test::signatureFor(kManifest, other.privateFile),
       {keyPem(key), keyPem(other)},
       kManifest,
       "",
       1},
      {"another key",
       test::signatureFor(kManifest, other.privateFile),
       {keyPem(key)},
       kManifest,
       "signature does not match any key this launcher trusts"},
      {"no keys at all",
       test::signatureFor(kManifest, key.privateFile),
       {},
       kManifest,
       "signature does not match any key this launcher trusts"},
      {"statement altered after signing",
       edited(test::signatureFor(kManifest, key.privateFile),
              "length: " + std::to_string(kManifest.size()),
              "length: " + std::to_string(kManifest.size() + 1)),
       {keyPem(key)},
       kManifest,
       "signature does not match any key this launcher trusts"},
      {"another manifest",
       test::signatureFor(other2, key.privateFile),
       {keyPem(key)},
       kManifest,
       "signature does not match the manifest: signed " + std::to_string(other2.size()) +
           " bytes with SHA-256 " + test::sha256Hex(other2).substr(0, 16) + "..., received " +
           std::to_string(kManifest.size()) + " bytes with SHA-256 " +
           test::sha256Hex(kManifest).substr(0, 16) + "..."},
      {"expired the moment before",
       test::signatureFor(kManifest, key.privateFile, "2027-01-15T08:00:00Z"),
       {keyPem(key)},
       kManifest,
       "signature expired on 2027-01-15T08:00:00Z"},
  };
  // The "statement altered" case shows the order of checks. Its statement claims 32 bytes while
  // the manifest has 31, yet the error is the key mismatch, so the signature is judged before the
  // statement is compared with the manifest. The two expiry cases one second apart show that a
  // signature is accepted only while now is before its expiry; an expiry equal to now is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Ed25519Key> keys = load(c.keys);
    // The manifest reaches the check only as its size and hex digest. The "another manifest"
    // message shows each digest cut to its first 16 hex digits.
    Result<size_t> signer = checkSignatureFile(c.signatureFile, keys, c.manifest.size(),
                                               test::sha256Hex(c.manifest), now);
    if (c.error.empty()) {
      ASSERT_TRUE(signer.ok()) << signer.error().message();
      EXPECT_EQ(*signer, c.signer);
    } else {
      ASSERT_FALSE(signer.ok());
      EXPECT_EQ(signer.error().message(), c.error);
    }
  }
}

TEST(PublicKeys, OnlyEd25519PublicKeysLoad) {
  TempDir dir;
  // Makes a P-256 key with openssl so that a well-formed public key of another algorithm can be
  // offered.
  test::runOpenssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    dir / "ec.pem"});
  test::runOpenssl({"pkey", "-in", dir / "ec.pem", "-pubout", "-out", dir / "ec.pub.pem"});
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
  // Each case loads a single PEM, so every error names "key 1": keys are counted from 1. Text
  // before the PEM block is passed over, while a private key or a body with a non-base64 character
  // both count as no public key at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view pem = c.pem;
    // A span over the one view.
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
