// tovin-manifest keygen, sign and check --key, run as the real executable, with keys of
// its own and keys made by the openssl command line; and the build's check of the
// UPDATE_PUBLIC_KEY files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "support/signing.h"
#include "support/test_support.h"
#include "tools/run_tool.h"

namespace tovin::test {
namespace {

// A release folder with its manifest made by the tool.
struct Release {
  Release() {
    writeFile(dir / "files/tovin", "program", 0755);
    writeFile(dir / "files/dbc/a.dbc", "a");
    const Outcome made = runTool({"make", dir / "files", "-o", manifest});
    if (made.status != 0) throw std::runtime_error(made.err);
  }
  TempDir dir;
  const std::string manifest = dir / "files/manifest-linux.json";
  const std::string signature = manifest + ".sig";
};

TEST(ManifestSigning, KeygenSignCheckRoundTripAndOpensslAgrees) {
  TempDir keys;
  const std::string dir = keys / "new";
  Outcome made = runTool({"keygen", dir});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string privateKey = dir + "/private-key.pem";
  const std::string publicKey = dir + "/public-key.pem";
  EXPECT_EQ(fileMode(dir), 0700u);
  EXPECT_EQ(fileMode(privateKey), 0600u);
  // It names the option of the packaging step the guide gives.
  EXPECT_NE(
      made.out.find("(build the launcher with scripts/package --public-key " + publicKey + ")\n"),
      std::string::npos)
      << made.out;
  const std::string privatePem = readFile(privateKey).value();
  const std::string publicPem = readFile(publicKey).value();
  EXPECT_TRUE(privatePem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << privatePem;
  // The public key is the one the openssl command line derives from the private key.
  EXPECT_EQ(runOpenssl({"pkey", "-in", privateKey, "-pubout"}), publicPem);
  EXPECT_NE(runOpenssl({"pkey", "-in", privateKey, "-noout", "-text"}).find("ED25519"),
            std::string::npos);

  // A second keygen replaces nothing.
  Outcome again = runTool({"keygen", dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("never replaces a key"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(privateKey), privatePem);
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"private-key.pem", "public-key.pem"}));

  Release release;
  Outcome signed_ = runTool({"sign", release.manifest, "--key", privateKey, "--sequence", "7",
                             "--product", "mygame", "--expires", "30"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  // The signature beside the manifest is no file of the release.
  Outcome checked = runTool({"check", release.manifest, "--key", publicKey, "--product", "mygame",
                             "--against", release.dir / "files"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with("signature: verifies with " + publicKey +
                                      "; release 7 of mygame; expires "))
      << checked.out;
  EXPECT_NE(checked.out.find(", in 30 days\n"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("entries: 2\n"), std::string::npos) << checked.out;

  // The statement names the file, the product and the release; the expiry is 30 days
  // from now, to the second as near as a run can tell.
  const std::string sig = readFile(release.signature).value();
  EXPECT_TRUE(
      sig.starts_with("tovin manifest signature v2\nfile: manifest-linux.json\n"
                      "product: mygame\nsequence: 7\nlength: "))
      << sig;
  const size_t at = sig.find("expires: ");
  ASSERT_NE(at, std::string::npos) << sig;
  std::tm tm{};
  ASSERT_NE(::strptime(sig.substr(at + 9, 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  EXPECT_NEAR(static_cast<double>(::timegm(&tm) - std::time(nullptr)), 30.0 * 86400, 60);

  // The openssl command line verifies the signature over the statement it covers.
  const size_t sigLine = sig.find("signature: ");
  writeFile(keys / "statement", sig.substr(0, sigLine));
  writeFile(keys / "sig.b64", sig.substr(sigLine + 11));
  runOpenssl({"base64", "-d", "-in", keys / "sig.b64", "-out", keys / "sig.bin"});
  EXPECT_NE(runOpenssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", publicKey, "-in",
                        keys / "statement", "-sigfile", keys / "sig.bin"})
                .find("Signature Verified Successfully"),
            std::string::npos);
}

TEST(ManifestSigning, KeysFromTheOpensslCommandLineSignAndCheck) {
  TempDir keys;
  const KeyPair openssl = makeKeyPair(keys.path(), "openssl");
  Release release;
  Outcome signed_ =
      runTool({"sign", release.manifest, "--key", openssl.privateFile, "--sequence", "1"});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  EXPECT_NE(signed_.out.find("; release 1; does not expire"), std::string::npos) << signed_.out;
  Outcome checked = runTool({"check", release.manifest, "--key", openssl.publicFile});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with("signature: verifies with " + openssl.publicFile +
                                      "; release 1; does not expire\n"))
      << checked.out;
}

// check --key says what a launcher built with those keys would say, and fails the same.
TEST(ManifestSigning, CheckReportsTheSignatureAsTheLauncherWould) {
  TempDir keys;
  const KeyPair mine = testKeyPair();
  const KeyPair other = makeKeyPair(keys.path(), "other");
  runOpenssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
              keys / "ec.pem"});
  runOpenssl({"pkey", "-in", keys / "ec.pem", "-pubout", "-out", keys / "ec.pub.pem"});
  const std::string failed = "impossibile verificare manifest-linux.json: ";
  const struct {
    const char* name;
    // Changes the release after a good signature by `mine` was written.
    std::function<void(const Release&)> change;
    std::vector<std::string> keys;
    int status;
    std::string says;          // how standard output (status 0) or standard error begins
    std::string product = "";  // check --product
  } cases[] = {
      {"signed by the second key given",
       [](const Release&) {},
       {other.publicFile, mine.publicFile},
       0,
       "signature: verifies with " + mine.publicFile},
      {"signed by a key not given",
       [](const Release&) {},
       {other.publicFile},
       1,
       failed + "signature does not match any key this launcher trusts"},
      {"manifest edited after signing",
       [](const Release& r) { writeFile(r.manifest, readFile(r.manifest).value() + " "); },
       {mine.publicFile},
       1,
       failed + "signature does not match the manifest: signed "},
      {"no signature file",
       [](const Release& r) { ::unlink(r.signature.c_str()); },
       {mine.publicFile},
       1,
       failed + "no signature: open "},
      {"expired",
       [&](const Release& r) {
         writeFile(r.signature, signatureFor(readFile(r.manifest).value(), mine.privateFile,
                                             "2021-06-01T00:00:00Z"));
       },
       {mine.publicFile},
       1,
       failed + "signature expired on 2021-06-01T00:00:00Z"},
      {"a statement of the first format, by a launcher for no product",
       [&](const Release& r) {
         writeFile(r.signature, signatureFor(readFile(r.manifest).value(), mine.privateFile,
                                             Statement{.sequence = std::nullopt}));
       },
       {mine.publicFile},
       0,
       "signature: verifies with " + mine.publicFile +
           "; release 0 (the first format: no release number, file or product); does not "
           "expire\n"},
      {"for no product, by a launcher for one",
       [](const Release&) {},
       {mine.publicFile},
       1,
       failed + "signature names no product; this launcher is for mygame",
       "mygame"},
      {"for another product",
       [&](const Release& r) {
         writeFile(r.signature, signatureFor(readFile(r.manifest).value(), mine.privateFile,
                                             Statement{.product = "othergame"}));
       },
       {mine.publicFile},
       1,
       failed + "signature is for the product othergame, not mygame",
       "mygame"},
      {"signed under another file name",
       [&](const Release& r) {
         const std::string other = r.dir / "files/manifest-windows.json";
         copyFile(r.manifest, other);
         ASSERT_EQ(runTool({"sign", other, "--key", mine.privateFile, "--sequence", "1"}).status,
                   0);
         ASSERT_EQ(::rename((other + ".sig").c_str(), r.signature.c_str()), 0);
       },
       {mine.publicFile},
       1,
       failed + "signature is for manifest-windows.json, not manifest-linux.json"},
      {"a private key given as --key",
       [](const Release&) {},
       {mine.privateFile},
       1,
       "tovin-manifest: " + mine.privateFile + " is a private key"},
      {"a P-256 key",
       [](const Release&) {},
       {keys / "ec.pub.pem"},
       1,
       "tovin-manifest: " + keys / "ec.pub.pem" +
           ": a public key of type id-ecPublicKey, not "
           "Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    ASSERT_EQ(
        runTool({"sign", release.manifest, "--key", mine.privateFile, "--sequence", "1"}).status,
        0);
    c.change(release);
    std::vector<std::string> args = {"check", release.manifest};
    if (!c.product.empty()) args.insert(args.end(), {"--product", c.product});
    for (const std::string& key : c.keys) {
      args.push_back("--key");
      args.push_back(key);
    }
    Outcome checked = runTool(args);
    EXPECT_EQ(checked.status, c.status) << checked.err;
    EXPECT_TRUE((c.status == 0 ? checked.out : checked.err).starts_with(c.says))
        << checked.out << checked.err;
    if (c.status != 0) {
      EXPECT_EQ(checked.out, "") << "no report after a refused signature";
    }
  }
}

TEST(ManifestSigning, SignRefusesAndLeavesTheOldSignature) {
  TempDir keys;
  const KeyPair mine = testKeyPair();
  runOpenssl({"genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:secret", "-out",
              keys / "encrypted.pem"});
  runOpenssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
              keys / "ec.pem"});
  const struct {
    const char* name;
    std::vector<std::string> args;  // after "sign MANIFEST"
    std::string manifest;           // replaces the release's manifest, if not empty
    int status;
    std::string error;  // a part of standard error
  } cases[] = {
      {"a manifest the launcher could not decode",
       {"--key", mine.privateFile, "--sequence", "1"},
       "[{\"path\": 1}",
       1,
       "impossibile decodificare manifest-linux.json: unexpected EOF"},
      {"an encrypted key",
       {"--key", keys / "encrypted.pem", "--sequence", "1"},
       "",
       1,
       "encrypted with a passphrase"},
      {"a P-256 key",
       {"--key", keys / "ec.pem", "--sequence", "1"},
       "",
       1,
       "is not an Ed25519 key"},
      {"the public key",
       {"--key", mine.publicFile, "--sequence", "1"},
       "",
       1,
       "holds no PEM private key"},
      {"no key", {"--sequence", "1"}, "", 2, "sign needs --key PRIVATE"},
      {"no release number", {"--key", mine.privateFile}, "", 2, "sign needs --sequence N"},
      {"release 0",
       {"--key", mine.privateFile, "--sequence", "0"},
       "",
       2,
       "--sequence takes a release number from 1"},
      {"a release number with a sign",
       {"--key", mine.privateFile, "--sequence", "+3"},
       "",
       2,
       "--sequence takes a release number from 1"},
      {"a product name with a blank",
       {"--key", mine.privateFile, "--sequence", "1", "--product", "my game"},
       "",
       2,
       "--product takes a name of 1 to 255 ASCII letters"},
      {"zero days",
       {"--key", mine.privateFile, "--sequence", "1", "--expires", "0"},
       "",
       2,
       "--expires takes a whole number of days from 1 to 36500"},
      {"days that are no number",
       {"--key", mine.privateFile, "--sequence", "1", "--expires", "7d"},
       "",
       2,
       "--expires takes a whole number of days from 1 to 36500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    writeFile(release.signature, "the previous signature");
    if (!c.manifest.empty()) writeFile(release.manifest, c.manifest);
    std::vector<std::string> args = {"sign", release.manifest};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome signed_ = runTool(args);
    EXPECT_EQ(signed_.status, c.status);
    EXPECT_NE(signed_.err.find(c.error), std::string::npos) << signed_.err;
    EXPECT_EQ(readFile(release.signature), "the previous signature");
    EXPECT_EQ(listDir(release.dir / "files"),
              (std::vector<std::string>{"dbc", "manifest-linux.json", "manifest-linux.json.sig",
                                        "tovin"}));
  }
}

// A release folder that holds last release's signature, or an install folder with a
// launcher's record of its release, still lists only its files, and keeps the signature
// while it signs the manifest written; one that signs another manifest is removed, with a
// word, since every launcher with a key would refuse the pair.
TEST(ManifestSigning, MakeLeavesTheSignatureAndTheReleaseRecordOutAndRemovesAStaleSignature) {
  Release release;
  ASSERT_EQ(
      runTool({"sign", release.manifest, "--key", testKeyPair().privateFile, "--sequence", "1"})
          .status,
      0);
  writeFile(release.dir / "files/.tovin-release", "1\n");
  const std::string before = readFile(release.manifest).value();
  const std::string signature = readFile(release.signature).value();
  Outcome made = runTool({"make", release.dir / "files", "-o", release.manifest});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(readFile(release.manifest), before);
  EXPECT_NE(made.err.find("left out .tovin-release: it is the launcher's record of the release "
                          "installed"),
            std::string::npos)
      << made.err;
  Outcome checked = runTool({"check", release.manifest, "--against", release.dir / "files"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(readFile(release.signature), signature);
  EXPECT_EQ(made.err.find("removed"), std::string::npos) << made.err;

  for (const std::string& stale : {std::string("the signature of a release before"), signature}) {
    SCOPED_TRACE(stale);
    writeFile(release.signature, stale);
    writeFile(release.dir / "files/dbc/a.dbc", "changed " + stale);
    Outcome again = runTool({"make", release.dir / "files", "-o", release.manifest});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("tovin-manifest: removed " + release.signature +
                             ": it signed another manifest, and launchers with a key would "
                             "refuse the pair; sign the new manifest (tovin-manifest sign)\n"),
              std::string::npos)
        << again.err;
    EXPECT_FALSE(readFile(release.signature));
  }
}

// A cron job's check: the signature must last at least --min-days more; --expires takes
// hours as well as days.
TEST(ManifestSigning, CheckMinDaysFailsASignatureThatExpiresSooner) {
  const KeyPair mine = testKeyPair();
  const struct {
    const char* name;
    std::string expires;  // empty: none
    std::string minDays;
    int status;
    std::string expiry;  // how the check words it
  } cases[] = {
      {"three days, at least two asked", "72h", "2", 0, ", in 3 days"},
      {"three days, at least seven asked", "72h", "7", 1, ", in 3 days"},
      {"twelve hours, at least one day asked", "12h", "1", 1, ", in 12 hours"},
      {"twelve hours, none asked", "12h", "0", 0, ", in 12 hours"},
      {"ninety days", "90", "30", 0, ", in 90 days"},
      {"no expiry", "", "36500", 0, "does not expire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    std::vector<std::string> sign = {"sign",           release.manifest, "--key",
                                     mine.privateFile, "--sequence",     "1"};
    if (!c.expires.empty()) sign.insert(sign.end(), {"--expires", c.expires});
    ASSERT_EQ(runTool(sign).status, 0);
    Outcome checked =
        runTool({"check", release.manifest, "--key", mine.publicFile, "--min-days", c.minDays});
    EXPECT_EQ(checked.status, c.status) << checked.err;
    if (c.status == 0) {
      EXPECT_NE(checked.out.find(c.expiry), std::string::npos) << checked.out;
    } else {
      EXPECT_TRUE(checked.err.starts_with("tovin-manifest: " + release.signature +
                                          ": the signature expires "))
          << checked.err;
      EXPECT_NE(checked.err.find(c.expiry + ", sooner than --min-days " + c.minDays +
                                 ": sign the manifest again"),
                std::string::npos)
          << checked.err;
    }
  }
  Release release;
  EXPECT_EQ(runTool({"check", release.manifest, "--min-days", "7"}).status, 2)
      << "--min-days goes with --key";
  EXPECT_EQ(
      runTool({"sign", release.manifest, "--key", mine.privateFile, "--expires", "0h"}).status, 2);
}

// The configure-time check of each UPDATE_PUBLIC_KEY file, run by CMake itself.
TEST(PublicKeyOption, OnlyOneEd25519PublicKeyInPemPerFile) {
  TempDir dir;
  const KeyPair mine = testKeyPair();
  runOpenssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
              dir / "ec.pem"});
  runOpenssl({"pkey", "-in", dir / "ec.pem", "-pubout", "-out", dir / "ec.pub.pem"});
  runOpenssl(
      {"pkey", "-pubin", "-in", mine.publicFile, "-outform", "DER", "-out", dir / "key.der"});
  const std::string pem = readFile(mine.publicFile).value();
  writeFile(dir / "two.pem", pem + pem);
  writeFile(dir / "commented.pem", "# the publisher's key\n" + pem);
  writeFile(dir / "check.cmake", "include(\"" PROJECT_SOURCE_DIR
                                 "/cmake/PublicKeys.cmake\")\n"
                                 "tovin_public_key_text(pem \"${KEY}\")\n"
                                 "message(\"${pem}\")\n");
  const struct {
    const char* name;
    std::string file;
    std::string error;  // a part of CMake's message; empty when accepted
  } cases[] = {
      {"made by openssl pkey -pubout", mine.publicFile, ""},
      {"with a comment before it", dir / "commented.pem", ""},
      {"missing", dir / "none.pem", "UPDATE_PUBLIC_KEY: no file '" + dir / "none.pem" + "'"},
      {"a private key", mine.privateFile, "is a private key"},
      {"P-256", dir / "ec.pub.pem", "is not an Ed25519 public key"},
      {"DER", dir / "key.der", "holds no PEM public key"},
      {"two keys in one file", dir / "two.pem", "holds 2 public keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome checked = runToEnd({CMAKE_COMMAND, "-DKEY=" + c.file, "-P", dir / "check.cmake"});
    if (c.error.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
      // The key goes into the build exactly as the openssl command line wrote it.
      EXPECT_NE(checked.err.find(pem.substr(27, 60)), std::string::npos) << checked.err;
    } else {
      EXPECT_NE(checked.status, 0);
      // CMake wraps long messages; compare with the line breaks taken out.
      std::string flat;
      for (char ch : checked.err) {
        if (ch != '\n') flat += ch;
      }
      for (size_t at; (at = flat.find("  ")) != std::string::npos;) flat.erase(at, 1);
      EXPECT_NE(flat.find(c.error), std::string::npos) << checked.err;
    }
  }
}

// The configure-time check of UPDATE_PRODUCT: the names a signed statement can hold.
TEST(ProductOption, OnlyANameAStatementCanHold) {
  TempDir dir;
  writeFile(dir / "check.cmake", "include(\"" PROJECT_SOURCE_DIR
                                 "/cmake/PublicKeys.cmake\")\n"
                                 "tovin_check_product(\"${PRODUCT}\")\n");
  const struct {
    std::string product;
    bool accepted;
  } cases[] = {
      {"", true},
      {"mygame", true},
      {"My.Game_2-linux", true},
      {std::string(255, 'a'), true},
      {"my game", false},
      {"..", false},
      {"jeu-\xc3\xa9", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    Outcome checked =
        runToEnd({CMAKE_COMMAND, "-DPRODUCT=" + c.product, "-P", dir / "check.cmake"});
    EXPECT_EQ(checked.status == 0, c.accepted) << checked.err;
    if (!c.accepted) {
      EXPECT_NE(checked.err.find("UPDATE_PRODUCT:"), std::string::npos) << checked.err;
    }
  }
}

}  // namespace
}  // namespace tovin::test
