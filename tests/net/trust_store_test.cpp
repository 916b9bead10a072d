#include "net/trust_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::TempDir;

size_t countCertificates(const std::string& pem) {
  size_t n = 0;
  for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
    ++n;
  return n;
}

std::string certificateOf(const std::string& caFile) {
  const std::string text = test::readFile(caFile).value();
  const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  const std::string end = "-----END CERTIFICATE-----";
  return text.substr(begin, text.find(end, begin) + end.size() - begin);
}

TEST(TrustStore, ReadsTheFirstReadableBundleAndEveryFolderOnce) {
  const test::TestCertificates one({"one.test"}), two({"two.test"}), three({"three.test"});
  const std::string certA = certificateOf(one.caFile()), certB = certificateOf(two.caFile()),
                    certC = certificateOf(three.caFile());
  TempDir dir;
  test::writeFile(dir / "bundle-ab.pem", certA + "\n" + certB + "\n");
  test::writeFile(dir / "bundle-c.pem", certC + "\n");
  test::writeFile(dir / "damaged-and-a.pem",
                  "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" + certA);
  test::writeFile(dir / "certs/b.pem", certB);
  test::writeFile(dir / "certs/c.crt", certC);
  test::writeFile(dir / "certs/notes.txt", "no certificate here");
  test::writeFile(dir / "certs/sub/a.pem", certA);  // folders are not searched below
  // The c_rehash names link to files of the same folder: they would only repeat them.
  ASSERT_EQ(::symlink("c.crt", (dir / "certs/5d3a2f1e.0").c_str()), 0);
  test::writeFile(dir / "elsewhere/a.pem", certA);
  ASSERT_EQ(::symlink((dir / "elsewhere/a.pem").c_str(), (dir / "certs/linked-a.pem").c_str()), 0);

  struct Case {
    const char* name;
    TrustStoreSources sources;
    std::vector<std::string> expected;  // in this order
  };
  const Case kCases[] = {
      {"first readable bundle only",
       {{dir / "bundle-ab.pem", dir / "bundle-c.pem"}, {}},
       {certA, certB}},
      {"missing bundles are passed over", {{dir / "none.pem", dir / "bundle-c.pem"}, {}}, {certC}},
      {"a damaged block costs only itself", {{dir / "damaged-and-a.pem"}, {}}, {certA}},
      {"folder: files and links out of it, each certificate once",
       {{dir / "bundle-c.pem"}, {dir / "certs"}},
       {certC, certB, certA}},
      {"missing folders are passed over",
       {{}, {dir / "none", dir / "certs"}},
       {certB, certC, certA}},
      {"nothing readable", {{dir / "none.pem"}, {dir / "none"}}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string pem = loadTrustStore(c.sources);
    EXPECT_EQ(countCertificates(pem), c.expected.size());
    size_t at = 0;
    for (const std::string& cert : c.expected) {
      const size_t found = pem.find(cert, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order";
      at = found + cert.size();
    }
  }
}

TEST(TrustStore, TheEnvironmentReplacesTheSystemPlaces) {
  struct Case {
    const char* name;
    const char *certFile, *certDir;
    std::vector<std::string> files, dirs;  // empty: the system's places
  };
  const Case kCases[] = {
      {"neither set", nullptr, nullptr, {}, {}},
      {"empty values count as unset", "", "", {}, {}},
      {"file only", "/x/ca.pem", nullptr, {"/x/ca.pem"}, {}},
      {"folder list", nullptr, "/a:/b/c:", {}, {"/a", "/b/c", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto [name, value] :
         {std::pair{"SSL_CERT_FILE", c.certFile}, {"SSL_CERT_DIR", c.certDir}}) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    const TrustStoreSources s = TrustStoreSources::fromEnvironment();
    if (c.files.empty()) {
      ASSERT_FALSE(s.files.empty());
      EXPECT_EQ(s.files.front(), "/etc/ssl/certs/ca-certificates.crt");
    } else {
      EXPECT_EQ(s.files, c.files);
    }
    if (c.dirs.empty()) {
      EXPECT_EQ(s.dirs, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs"}));
    } else {
      EXPECT_EQ(s.dirs, c.dirs);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace tovin
