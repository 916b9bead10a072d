/*
 * Makes Ed25519 keys and signature files using the openssl command. signatureFor writes the
 * statement, either v2 with file, optional product and sequence, or v1 without them, followed by
 * length, sha256 and optional expires lines. It signs exactly those bytes with pkeyutl -rawin and
 * appends a base64 signature line.
 */
#include "support/signing.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin::test {

KeyPair makeKeyPair(const std::string& dir, const std::string& name) {
  KeyPair pair{dir + "/" + name + ".pem", dir + "/" + name + ".pub.pem"};
  // The public file is derived from the private one, so genpkey must run first.
  runOpenssl({"genpkey", "-algorithm", "ed25519", "-out", pair.privateFile});
  runOpenssl({"pkey", "-in", pair.privateFile, "-pubout", "-out", pair.publicFile});
  return pair;
}

KeyPair testKeyPair() {
  return {TEST_SIGNING_KEY, TEST_PUBLIC_KEY};
}

std::string signatureFor(std::string_view manifest, const std::string& privateFile,
                         const std::optional<std::string>& expires) {
  return signatureFor(manifest, privateFile, Statement{.expires = expires});
}

std::string signatureFor(std::string_view manifest, const std::string& privateFile,
                         const Statement& fields) {
  std::string statement;
  // A sequence selects v2; with nullopt the statement is v1 and file and product are ignored.
  if (fields.sequence) {
    statement = "tovin manifest signature v2\nfile: " + fields.file + "\n";
    if (!fields.product.empty()) statement += "product: " + fields.product + "\n";
    statement += "sequence: " + std::to_string(*fields.sequence) + "\n";
  } else {
    statement = "tovin manifest signature v1\n";
  }
  statement +=
      "length: " + std::to_string(manifest.size()) + "\nsha256: " + sha256Hex(manifest) + "\n";
  if (fields.expires) statement += "expires: " + *fields.expires + "\n";
  TempDir work;
  writeFile(work / "statement", statement);
  runOpenssl({"pkeyutl", "-sign", "-rawin", "-inkey", privateFile, "-in", work / "statement",
              "-out", work / "signature"});
  // The signed bytes are the statement alone, which is all of the returned text before
  // "signature:"; -A keeps the base64 on one line.
  return statement + "signature: " + runOpenssl({"base64", "-A", "-in", work / "signature"}) + "\n";
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success and sets `size` to 32 for SHA-256.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace tovin::test
