// The launcher built with the tests' public key, against the real HTTPS test server: a
// signature by that key lets the update proceed; any other is refused exactly like an
// unreachable server. The launcher built without keys never asks for a signature.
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
  } cases[] = {
      {"signed launcher, signature by its key that expires later",
       LAUNCHER_E2E_SIGNED_PATH,
       [&](const std::string& m) { return signatureFor(m, key, "2099-12-31T23:59:59Z"); },
       {"/" + kSignatureFile, "/dbc/a.dbc"}},
      {"launcher without keys, signed release",
       LAUNCHER_E2E_PATH,
       [&](const std::string& m) { return signatureFor(m, key); },
       {"/dbc/a.dbc"}},
      {"launcher without keys, a signature that would fail",
       LAUNCHER_E2E_PATH,
       [](const std::string&) { return std::string("garbage"); },
       {"/dbc/a.dbc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s(c.launcher);
    publishOneUpdate(s);
    serveSignature(s, c.signature(manifestOf(s)));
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
  }
}

TEST(SignedManifest, AnyOtherSignatureIsRefusedLikeAnUnreachableServer) {
  TempDir keys;
  const std::string key = testKeyPair().privateFile;
  const std::string otherKey = makeKeyPair(keys.path(), "other").privateFile;
  const struct {
    const char* name;
    // Serves the signature, or none, for the published release.
    std::function<void(const Scenario&)> sign;
    std::string cause;  // how the cause begins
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s(LAUNCHER_E2E_SIGNED_PATH);
    publishOneUpdate(s);
    c.sign(s);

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
