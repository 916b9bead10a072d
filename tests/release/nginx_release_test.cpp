#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"
#include "support/x_session.h"

namespace tovin::test {
namespace {

// Serves `release` with the sample nginx configuration on the tests' port, with the
// certificate of `certs`, nginx's files in `dir`/nginx and the chunk store `dir`/store.
std::unique_ptr<Child> serveWithNginx(const std::string& release, const TestCertificates& certs,
                                      const TempDir& dir) {
  EXPECT_FALSE(loopbackPortAccepts(TOVIN_TEST_PORT)) << "port " << TOVIN_TEST_PORT << " is taken";
  auto nginx = std::make_unique<Child>(std::vector<std::string>{
      SCRIPTS_DIR "/serve-release", release, std::to_string(TOVIN_TEST_PORT), certs.certFile(),
      certs.keyFile(), dir / "nginx", "", "/", dir / "store"});
  EXPECT_TRUE(waitFor([] { return loopbackPortAccepts(TOVIN_TEST_PORT); })) << nginx->stderrText();
  return nginx;
}

// The publisher's whole path: make the manifest, serve the release with the sample nginx
// configuration, and let the real launcher bring a stale install up to date.
TEST(NginxReleaseTest, LauncherUpdatesAStaleInstallFromNginxOverHttp2WithGzip) {
  XDisplay display;
  TempDir dir;
  const std::string release = dir / "release";
  std::string program = *readFile(STAND_IN_PATH);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a resource\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"tovin", program},
      {"dbc/spells.dbc", makeContent(300000, 1)},
      {"resources/strings.txt", text},  // compressible: travels gzipped
      {"workspace/settings.cfg", "volume=1\n"},
      {"lib/libgame.so", makeContent(200000, 2)},
      {"README.txt", "current\n"},
  };
  for (const auto& [path, content] : files) writeFile(release + "/" + path, content, 0644);
  ::chmod((release + "/tovin").c_str(), 0755);
  outputOf({TOVIN_MANIFEST_PATH, "make", release, "-o", release + "/manifest-linux.json"});

  // A stale install: one file current, the rest changed or missing.
  const std::string launcherDir = dir / "game";
  const std::string install = launcherDir + "/Tovin";
  copyFile(LAUNCHER_E2E_PATH, launcherDir + "/launcher");
  writeFile(install + "/tovin", "old program", 0755);
  writeFile(install + "/dbc/spells.dbc", "old spells");
  writeFile(install + "/resources/strings.txt", "old strings");
  writeFile(install + "/README.txt", "current\n");

  const TestCertificates certs({"127.0.0.1", "localhost"});
  const auto nginx = serveWithNginx(release, certs, dir);
  if (HasFailure()) return;

  const std::string record = dir / "started.log";
  Child launcher({launcherDir + "/launcher"},
                 display.env(withoutNetworkSettings(
                     {"SSL_CERT_FILE=" + certs.caFile(), "TOVIN_STANDIN_RECORD=" + record})));
  auto window = waitForWindow(display, "Tovin Launcher", launcher.pid());
  ASSERT_TRUE(window) << launcher.stderrText();
  // Five categories are offered; Tab walks the boxes and Skip to Download.
  pressKeys(display, *window, {"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
  ASSERT_EQ(launcher.wait(std::chrono::seconds(60)), 0) << launcher.stderrText();

  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readFile(install + "/" + path), content);
  }
  EXPECT_EQ(fileMode(install + "/tovin"), 0755u);
  ASSERT_TRUE(waitFor([&] { return readStandInRecords(record).size() == 1; }));
  EXPECT_EQ(readStandInRecords(record)[0].cwd, install);

  // What nginx saw: every request over HTTP/2, the text resource sent compressed, and the
  // current file never asked for.
  std::string log = readFile(dir / "nginx/access.log").value_or("");
  std::istringstream lines(log);
  std::string line;
  int requests = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ++requests;
    EXPECT_NE(line.find(" HTTP/2.0 200 "), std::string::npos);
    if (line.find("/resources/strings.txt") != std::string::npos) {
      EXPECT_EQ(line.find(" gzip=-"), std::string::npos) << "sent uncompressed";
    }
    EXPECT_EQ(line.find("README.txt"), std::string::npos);
  }
  EXPECT_EQ(requests, 6);  // the manifest and five files
}

// A signed release with its chunk store: the sample configuration serves the manifest and
// the signature never to be cached, and what the store holds cached for ever; the launcher
// built with the key accepts it and records it as installed.
TEST(NginxReleaseTest, SignedReleaseServesItsSignatureUncachedAndItsStoreForEver) {
  TempDir dir;
  const std::string release = dir / "release";
  const std::string program = *readFile(STAND_IN_PATH);
  writeFile(release + "/tovin", program, 0755);
  outputOf({TOVIN_MANIFEST_PATH, "make", release, "--store", dir / "store", "-o",
            release + "/manifest-linux.json"});
  outputOf({TOVIN_MANIFEST_PATH, "sign", release + "/manifest-linux.json", "--key",
            testKeyPair().privateFile, "--sequence", "3", "--expires", "7"});
  // Nothing to update: the launcher starts the program without a window.
  const std::string launcherDir = dir / "game";
  copyFile(LAUNCHER_E2E_SIGNED_PATH, launcherDir + "/launcher");
  writeFile(launcherDir + "/Tovin/tovin", program, 0755);

  const TestCertificates certs({"127.0.0.1", "localhost"});
  const auto nginx = serveWithNginx(release, certs, dir);
  if (HasFailure()) return;
  const auto headersOf = [&](const std::string& path) {
    return outputOf({"/usr/bin/curl", "-sS", "-D", "-", "-o", "/dev/null", "--cacert",
                     certs.caFile(),
                     "https://localhost:" + std::to_string(TOVIN_TEST_PORT) + "/" + path});
  };
  for (const std::string file : {"manifest-linux.json", "manifest-linux.json.sig"}) {
    SCOPED_TRACE(file);
    const std::string headers = headersOf(file);
    EXPECT_NE(headers.find(" 200"), std::string::npos) << headers;
    EXPECT_NE(headers.find("cache-control: no-store"), std::string::npos) << headers;
    // No validator lets a cache keep a copy and only ask whether it is current.
    EXPECT_EQ(headers.find("etag"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("last-modified"), std::string::npos) << headers;
  }
  // A name in the store never changes meaning; one not there yet may come tomorrow.
  const std::string index = "store/v1/index/" + sha256Hex(program);
  const std::string stored = headersOf(index);
  EXPECT_NE(stored.find(" 200"), std::string::npos) << stored;
  EXPECT_NE(stored.find("cache-control: public, max-age=31536000, immutable"), std::string::npos)
      << stored;
  const std::string missing = headersOf("store/v1/index/" + sha256Hex("not published"));
  EXPECT_NE(missing.find(" 404"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("immutable"), std::string::npos) << missing;

  const std::string record = dir / "started.log";
  Child launcher(
      {launcherDir + "/launcher"},
      environmentWith(withoutNetworkSettings(
          {"SSL_CERT_FILE=" + certs.caFile(), "DISPLAY", "TOVIN_STANDIN_RECORD=" + record})));
  launcher.closeStdin();
  ASSERT_EQ(launcher.wait(std::chrono::seconds(30)), 0) << launcher.stderrText();
  EXPECT_EQ(launcher.stderrText(), "");
  ASSERT_TRUE(waitFor([&] { return readStandInRecords(record).size() == 1; }));
  const std::string log = readFile(dir / "nginx/access.log").value_or("");
  EXPECT_NE(log.find("GET /manifest-linux.json.sig HTTP/2.0 200 "), std::string::npos) << log;
  // A launcher built without the store never asks for it: only curl's two looks did.
  size_t storeRequests = 0;
  for (size_t at = log.find("GET /store/"); at != std::string::npos;
       at = log.find("GET /store/", at + 1)) {
    ++storeRequests;
  }
  EXPECT_EQ(storeRequests, 2u) << log;
  // The install held the whole release: from now on no older one is taken.
  EXPECT_EQ(readFile(launcherDir + "/Tovin/.tovin-release"), "3\n");
}

}  // namespace
}  // namespace tovin::test
