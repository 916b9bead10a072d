// The launcher built with the tests' public key, against the real HTTPS test server: a
// signature by that key, for this file and product and no older release than the one
// installed, lets the update proceed; any other is refused exactly like an unreachable
// server, and so is a manifest or signature that takes too long. The launcher built
// without keys never asks for a signature.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "e2e/scenario.h"
#include "support/signing.h"

namespace tovin::test {
namespace {

using namespace std::chrono_literals;

const std::string kSignatureFile = "manifest-linux.json.sig";
const std::string kRecordFile = ".tovin-release";

std::string manifestOf(const Scenario& s) {
  return readFile(s.releaseDir + "/manifest-linux.json").value();
}

void serveSignature(const Scenario& s, const std::string& text) {
  writeFile(s.releaseDir + "/" + kSignatureFile, text);
}

// One file to update, "dbc/a.dbc", whose old copy is installed.
void publishOneUpdate(Scenario& s) {
  s.offer("dbc/a.dbc", "new a", "old a");
  s.publish();
}

TEST(SignedManifest, TheUpdateProceedsWhenTheSignatureVerifiesOrIsNotAskedFor) {
  const std::string key = testKeyPair().privateFile;
  const struct {
    const char* name;
    std::string launcher;
    std::function<std::string(const std::string& manifest)> signature;
    std::vector<std::string> requests;  // after the manifest's
    std::optional<std::string> record;  // the install folder's, before
    std::optional<std::string> recordAfter;
  } cases[] = {
      {"signed launcher, signature by its key that expires later",
       LAUNCHER_E2E_SIGNED_PATH,
       [&](const std::string& m) { return signatureFor(m, key, "2099-12-31T23:59:59Z"); },
       {"/" + kSignatureFile, "/dbc/a.dbc"},
       std::nullopt,
       "1\n"},
      {"signed launcher, the release it has installed",
       LAUNCHER_E2E_SIGNED_PATH,
       [&](const std::string& m) { return signatureFor(m, key, Statement{.sequence = 9}); },
       {"/" + kSignatureFile, "/dbc/a.dbc"},
       "9\n",
       "9\n"},
      {"signed launcher, a newer release than it has installed",
       LAUNCHER_E2E_SIGNED_PATH,
       [&](const std::string& m) { return signatureFor(m, key, Statement{.sequence = 10}); },
       {"/" + kSignatureFile, "/dbc/a.dbc"},
       "9\n",
       "10\n"},
      {"launcher for a product, its product's release",
       LAUNCHER_E2E_PRODUCT_PATH,
       [&](const std::string& m) {
         return signatureFor(m, key, Statement{.product = "tovin-tests", .sequence = 3});
       },
       {"/" + kSignatureFile, "/dbc/a.dbc"},
       std::nullopt,
       "3\n"},
      {"launcher without keys, signed release",
       LAUNCHER_E2E_PATH,
       [&](const std::string& m) { return signatureFor(m, key); },
       {"/dbc/a.dbc"},
       std::nullopt,
       std::nullopt},
      {"launcher without keys, a signature that would fail",
       LAUNCHER_E2E_PATH,
       [](const std::string&) { return std::string("garbage"); },
       {"/dbc/a.dbc"},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s(c.launcher);
    publishOneUpdate(s);
    serveSignature(s, c.signature(manifestOf(s)));
    if (c.record) writeFile(s.installed(kRecordFile), *c.record);
    s.start();
    ASSERT_EQ(tickedBoxes(s.shotWhen("signed_selection",
                                     [](const Screenshot& shot) {
                                       return tickedBoxes(shot).size() == 1 &&
                                              bottomButtons(shot).size() == 2;
                                     }))
                  .size(),
              1u);
    // Focus runs box, Skip, Download.
    s.type({"Tab", "Tab", "Tab", "space"});
    ASSERT_TRUE(waitFor([&] { return s.programStarts().size() == 1; }));
    EXPECT_EQ(s.launcher().wait(10s), 0);
    EXPECT_EQ(readFile(s.installed("dbc/a.dbc")), "new a");
    EXPECT_EQ(s.fileRequests(), c.requests);
    EXPECT_EQ(readFile(s.installed(kRecordFile)), c.recordAfter);
  }
}

// The release is recorded once all of it is in the install folder: after a whole
// download, or at a start that finds nothing to update; never after Skip or a failed file.
TEST(SignedManifest, TheReleaseIsRecordedOnlyOnceInstalled) {
  Scenario s(LAUNCHER_E2E_SIGNED_PATH);
  s.offer("dbc/a.dbc", "new a", "old a");
  s.offer("dbc/b.dbc", "new b", "old b");
  s.publish();
  serveSignature(s,
                 signatureFor(manifestOf(s), testKeyPair().privateFile, Statement{.sequence = 9}));
  auto launchesTheProgram = [&](size_t starts) {
    ASSERT_TRUE(waitFor([&] { return s.programStarts().size() == starts; }));
  };

  // Skip: focus runs box, Skip, Download.
  s.start();
  s.type({"Tab", "Tab", "space"});
  launchesTheProgram(1);
  EXPECT_EQ(s.launcher().wait(10s), 0);
  EXPECT_EQ(readFile(s.installed(kRecordFile)), std::nullopt);

  // A file fails: the program starts under the error dialog, and the release is not whole.
  Route missing;
  missing.status = 404;
  s.server.setRoute("/dbc/b.dbc", missing);
  s.start();
  s.type({"Tab", "Tab", "Tab", "space"});
  launchesTheProgram(2);
  ::kill(s.launcher().pid(), SIGTERM);
  EXPECT_EQ(s.launcher().wait(10s), 0);
  EXPECT_EQ(readFile(s.installed("dbc/a.dbc")), "new a");
  EXPECT_EQ(readFile(s.installed(kRecordFile)), std::nullopt);

  s.server.clearRoutes();
  s.start();
  s.type({"Tab", "Tab", "Tab", "space"});
  launchesTheProgram(3);
  EXPECT_EQ(s.launcher().wait(10s), 0);
  EXPECT_EQ(readFile(s.installed("dbc/b.dbc")), "new b");
  EXPECT_EQ(readFile(s.installed(kRecordFile)), "9\n");

  // A record lost (or an install shipped whole): a start with nothing to do records it.
  ASSERT_EQ(::unlink(s.installed(kRecordFile).c_str()), 0);
  EXPECT_EQ(s.launch().wait(20s), 0) << s.launcher().stderrText();
  launchesTheProgram(4);
  EXPECT_EQ(readFile(s.installed(kRecordFile)), "9\n");
  EXPECT_EQ(listDir(s.installDir), (std::vector<std::string>{".tovin-release", "dbc", "tovin"}));
}

TEST(SignedManifest, AnyOtherSignatureIsRefusedLikeAnUnreachableServer) {
  TempDir keys;
  const std::string key = testKeyPair().privateFile;
  const std::string otherKey = makeKeyPair(keys.path(), "other").privateFile;
  const struct {
    const char* name;
    // Serves the signature, or none, for the published release.
    std::function<void(const Scenario&)> sign;
    std::string cause;                                 // how the cause begins
    std::optional<std::string> record = std::nullopt;  // the install folder's
    std::string launcher = LAUNCHER_E2E_SIGNED_PATH;
  } cases[] = {
      {"the manifest changed by one byte after signing",
       [&](const Scenario& s) {
         std::string manifest = manifestOf(s);
         serveSignature(s, signatureFor(manifest, key));
         manifest.back() = ' ';  // the final newline: the manifest still decodes the same
         writeFile(s.releaseDir + "/manifest-linux.json", manifest);
       },
       "signature does not match the manifest: signed "},
      {"signed by another key",
       [&](const Scenario& s) { serveSignature(s, signatureFor(manifestOf(s), otherKey)); },
       "signature does not match any key this launcher trusts"},
      {"no signature served (404)", [](const Scenario&) {},
       "no signature: il server ha risposto con codice: 404"},
      {"an empty signature file", [](const Scenario& s) { serveSignature(s, ""); },
       "malformed signature: the file is empty"},
      {"a signature file cut in half",
       [&](const Scenario& s) {
         const std::string whole = signatureFor(manifestOf(s), key);
         serveSignature(s, whole.substr(0, whole.size() / 2));
       },
       "malformed signature: it ends inside line "},
      {"the signature of another manifest",
       [&](const Scenario& s) { serveSignature(s, signatureFor("[]\n", key)); },
       "signature does not match the manifest: signed 3 bytes"},
      {"an expired signature",
       [&](const Scenario& s) {
         serveSignature(s, signatureFor(manifestOf(s), key, "2020-01-31T00:00:00Z"));
       },
       "signature expired on 2020-01-31T00:00:00Z"},
      {"an older release than the one installed, signed for ever",
       [&](const Scenario& s) {
         serveSignature(s, signatureFor(manifestOf(s), key, Statement{.sequence = 4}));
       },
       "signature is for release 4, older than release 5 installed here", "5\n"},
      {"a statement of the first format, once a numbered release is installed",
       [&](const Scenario& s) {
         serveSignature(s, signatureFor(manifestOf(s), key, Statement{.sequence = std::nullopt}));
       },
       "signature is for release 0, older than release 1 installed here", "1\n"},
      {"another platform's manifest, signed by the same key",
       [&](const Scenario& s) {
         serveSignature(
             s, signatureFor(manifestOf(s), key, Statement{.file = "manifest-windows.json"}));
       },
       "signature is for manifest-windows.json, not manifest-linux.json"},
      {"another product's release, signed by the same key",
       [&](const Scenario& s) {
         serveSignature(s, signatureFor(manifestOf(s), key, Statement{.product = "othergame"}));
       },
       "signature is for the product othergame, not tovin-tests", std::nullopt,
       LAUNCHER_E2E_PRODUCT_PATH},
      {"a release for no product, in a launcher for one",
       [&](const Scenario& s) { serveSignature(s, signatureFor(manifestOf(s), key)); },
       "signature names no product; this launcher is for tovin-tests", std::nullopt,
       LAUNCHER_E2E_PRODUCT_PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s(c.launcher);
    publishOneUpdate(s);
    c.sign(s);
    if (c.record) writeFile(s.installed(kRecordFile), *c.record);

    // The program is installed: it starts at once, and nothing is fetched.
    EXPECT_EQ(s.launch().wait(20s), 0) << s.launcher().stderrText();
    EXPECT_TRUE(waitFor([&] { return s.programStarts().size() == 1; }));
    EXPECT_EQ(s.fileRequests(), std::vector<std::string>{"/" + kSignatureFile});
    EXPECT_EQ(readFile(s.installed("dbc/a.dbc")), "old a");

    // Nothing installed: the "Network Error" message, which without a display goes to
    // standard error.
    ASSERT_EQ(::unlink(s.installed("tovin").c_str()), 0);
    s.server.clearRequests();
    EXPECT_EQ(s.launch({"DISPLAY", "WAYLAND_DISPLAY"}).wait(20s), 0);
    const std::string expected =
        "its message: unable to contact update server: impossibile verificare "
        "manifest-linux.json: " +
        c.cause;
    EXPECT_NE(s.launcher().stderrText().find(expected), std::string::npos)
        << s.launcher().stderrText();
    EXPECT_EQ(s.fileRequests(), std::vector<std::string>{"/" + kSignatureFile});
    EXPECT_EQ(s.programStarts().size(), 1u);
    EXPECT_EQ(readFile(s.installed(kRecordFile)), c.record);
  }
}

// A server that sends the manifest or its signature a few bytes at a time: a launcher with
// keys gives up at its deadline and starts the installed program, as if the server were
// unreachable; one without keys waits, as its client's silence rule lets it.
TEST(SignedManifest, AManifestOrSignatureThatDripsIsGivenUpOnWithKeys) {
  const auto deadline = std::chrono::milliseconds(TEST_MANIFEST_DEADLINE_MS);
  const std::string key = testKeyPair().privateFile;
  // 10 bytes a second: about 20 s for the padded manifest, 30 s for a signature.
  Route drip;
  drip.bytesPerSecond = 10;
  const struct {
    const char* name;
    std::string launcher;
    std::string dripping;  // the file served slowly
    bool window;           // the selection window opens in the end
  } cases[] = {
      {"the manifest, with keys", LAUNCHER_E2E_SIGNED_PATH, "/manifest-linux.json", false},
      {"the signature, with keys", LAUNCHER_E2E_SIGNED_PATH, "/" + kSignatureFile, false},
      {"the manifest, without keys", LAUNCHER_E2E_PATH, "/manifest-linux.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s(c.launcher);
    publishOneUpdate(s);
    // Text after the document is ignored, and signed like the rest.
    writeFile(s.releaseDir + "/manifest-linux.json", manifestOf(s) + std::string(100, ' '));
    serveSignature(s, signatureFor(manifestOf(s), key));
    Route route = drip;
    route.bodyFile = s.releaseDir + c.dripping;
    s.server.setRoute(c.dripping, route);

    const auto started = std::chrono::steady_clock::now();
    Child& launcher = s.launch();
    if (c.window) {
      const auto window = waitForWindow(s.display, kLauncherTitle, launcher.pid(), 60s);
      ASSERT_TRUE(window.has_value()) << launcher.stderrText();
      EXPECT_GT(std::chrono::steady_clock::now() - started, deadline + 2s)
          << "the manifest came sooner than it was sent: the case shows nothing";
      ::kill(launcher.pid(), SIGTERM);
      EXPECT_EQ(launcher.wait(10s), 0);
      EXPECT_TRUE(s.programStarts().empty());
      continue;
    }
    EXPECT_EQ(launcher.wait(deadline + 20s), 0) << "still waiting for the drip";
    EXPECT_GE(std::chrono::steady_clock::now() - started, deadline);
    EXPECT_TRUE(waitFor([&] { return s.programStarts().size() == 1; }));
    EXPECT_EQ(readFile(s.installed("dbc/a.dbc")), "old a");
    EXPECT_EQ(s.fileRequests(), c.dripping == "/" + kSignatureFile
                                    ? std::vector<std::string>{"/" + kSignatureFile}
                                    : std::vector<std::string>{});
  }
}

TEST(SignedManifest, RefusedWithNothingInstalledTheNetworkErrorWindowOpens) {
  Scenario s(LAUNCHER_E2E_SIGNED_PATH);
  publishOneUpdate(s);
  // The longest of the causes: the signature of another manifest.
  serveSignature(s, signatureFor("[]\n", testKeyPair().privateFile));
  ASSERT_EQ(::unlink(s.installed("tovin").c_str()), 0);
  Child& launcher = s.launch();
  const auto window = waitForWindow(s.display, "Network Error", launcher.pid());
  ASSERT_TRUE(window.has_value()) << launcher.stderrText();
  // Kept for people to look at: the whole message wraps inside the window.
  ASSERT_TRUE(waitFor([&] { return capture(s.display, *window).at(1, 1) != Rgb{0, 0, 0}; }));
  std::this_thread::sleep_for(200ms);
  capture(s.display, *window).save(screenshotDir() + "/signed_network_error.ppm");
  ::kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.wait(10s), 0);
  EXPECT_TRUE(s.programStarts().empty());
  EXPECT_EQ(readFile(s.installed("dbc/a.dbc")), "old a");
}

}  // namespace
}  // namespace tovin::test
