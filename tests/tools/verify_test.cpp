// `tovin-manifest verify` against the tests' real HTTPS server: the release below an
// update address with a path, as launchers fetch it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "store/codec.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace tovin::test {
namespace {

// What a finished child leaves behind: its exit status, or -1 when no status came within the wait,
// and everything it wrote to standard output and standard error, read after it ended.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// verify's exit statuses for a server that answered with what launchers refuse, and for
// one that gave no (trusted) answer.
constexpr int kNotVerified = 3;
// Tests compare exit statuses against exact values; usage errors below exit with 2 and an unusable
// --key file with 1, and those are written as literals.
constexpr int kUnreachable = 4;

// Each test gets its own TempDir served by its own HttpsServer, so routes, headers and logged
// requests never carry over from one test to the next; make and verify run as separate processes
// against it.
class VerifyTest : public ::testing::Test {
 protected:
  // Lays out a three-file release under mygame/ and serves the manifest and its signature with
  // no-store, so a plain verification finds no caching problem; the caching test replaces these
  // headers per case.
  void SetUp() override {
    server.setRoot(root.path());
    // As docs/nginx/tovin-updates.conf serves them.
    server.setRootHeaders("manifest-linux.json", {{"Cache-Control", "no-store"}});
    server.setRootHeaders("manifest-linux.json.sig", {{"Cache-Control", "no-store"}});
    // The program gets mode 0755; make runs over these files, so they fix what the manifest
    // records.
    writeFile(release("tovin"), "program", 0755);
    // 300000 bytes is 0.286 MiB, which the summary prints as "0.3 MiB"; its size also makes it the
    // file that tests serve gzipped or slowed down.
    writeFile(release("dbc/spells.dbc"), std::string(300000, 's'));
    // The blank must be escaped in the request, which shows up below as the target
    // "/mygame/resources/a%20b.txt".
    writeFile(release("resources/a b.txt"), "a resource with a blank in its name");
  }

  // For example, release("tovin") names root/mygame/tovin, the file the server sends for
  // "/mygame/tovin".
  std::string release(const std::string& path) const { return root / ("mygame/" + path); }
  // The update address ends in '/', and the tool appends names to it: the manifest is fetched from
  // address() + "manifest-linux.json".
  std::string address() const { return server.url("mygame/"); }

  // `argv` runs with only `caFile` trusted and no proxy.
  static Outcome run(const std::vector<std::string>& argv, const std::string& caFile) {
    // The child inherits this process's environment less its network settings, with caFile as the
    // only trusted CA file; SSL_CERT_DIR points at a folder that does not exist, so no system
    // folder adds trust. With caFile "" no CA is trusted at all, which make, reading only local
    // files, does not need.
    Child child(argv, environmentWith(withoutNetworkSettings(
                          {"SSL_CERT_FILE=" + caFile, "SSL_CERT_DIR=/nonexistent"})));
    // With stdin closed, the tool reads end of input at once instead of waiting on the test.
    child.closeStdin();
    Outcome outcome;
    // Waits at most 60 seconds; with no exit status by then the outcome keeps -1, which matches no
    // status any test expects.
    outcome.status = child.wait(std::chrono::seconds(60)).value_or(-1);
    outcome.out = child.stdoutText();
    outcome.err = child.stderrText();
    return outcome;
  }
  // Every verification trusts only this server's CA, with extra options appended after the
  // address.
  Outcome verify(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {TOVIN_MANIFEST_PATH, "verify", address()};
    argv.insert(argv.end(), options.begin(), options.end());
    return run(argv, server.caFile());
  }

  // Writes the manifest of everything under mygame/ into the release itself, at the name verify
  // fetches; a failing make stops this helper with make's stderr in the message.
  void makeManifest() {
    Outcome made = run(
        {TOVIN_MANIFEST_PATH, "make", root / "mygame", "-o", release("manifest-linux.json")}, "");
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // Members are destroyed in reverse order, so the server stops before its root folder is removed.
  TempDir root;
  HttpsServer server;
};

// A release fetched with gzip and through a redirect verifies, and nothing more than the
// summary is printed.
TEST_F(VerifyTest, ACorrectReleasePasses) {
  makeManifest();
  // Serves the dbc compressed on the wire; verify must hash the decoded 300000 bytes for the
  // manifest to match.
  Route gzipped;
  gzipped.bodyFile = release("dbc/spells.dbc");
  gzipped.gzipAs = "gzip";
  server.setRoute("/mygame/dbc/spells.dbc", gzipped);
  writeFile(root / "elsewhere/tovin", "program");
  // The program's address answers 302 to /elsewhere/tovin, which holds the same "program" bytes,
  // so tovin verifies only if the redirect is followed.
  Route moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere/tovin"}};
  server.setRoute("/mygame/tovin", moved);

  // No .sig file exists, so the signature line reports a 404; without --key that alone does not
  // fail the run.
  Outcome verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(verified.out.starts_with(
      "signature: none (the server answered 404 for \"" + address() +
      "manifest-linux.json.sig\"): launchers built without a key use the manifest; every "
      "launcher built with a public key refuses it\n"
      "verified: all 3 files match the manifest (0.3 MiB in "))
      << verified.out;
  EXPECT_EQ(verified.err, "") << "no progress line off a terminal";

  std::vector<std::string> targets;
  for (const ReceivedRequest& request : server.requests()) {
    targets.push_back(request.target);
    // Every request, the redirect's target included, asks for gzip and names the tool as the
    // launcher of this version.
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.header("User-Agent"), "Tovin-Launcher/" TOVIN_VERSION);
  }
  // The launcher's manifest, then the publisher's look at how it and its signature are
  // served, then the files; then each file's index, as a launcher built with the store
  // asks for it: there is no store, which is said and is no failure.
  ASSERT_EQ(targets.size(), 10u);
  // The four file requests (three files plus the redirect's target) can arrive in any order, so
  // only positions 3 to 6 are sorted; "/elsewhere/tovin" then comes first because 'e' sorts before
  // 'm'.
  std::sort(targets.begin() + 3, targets.begin() + 7);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 7),
            (std::vector<std::string>{"/mygame/manifest-linux.json", "/mygame/manifest-linux.json",
                                      "/mygame/manifest-linux.json.sig", "/elsewhere/tovin",
                                      "/mygame/dbc/spells.dbc", "/mygame/resources/a%20b.txt",
                                      "/mygame/tovin"}));
  // Three index lookups, one per file; only the index prefix of their names is checked.
  for (size_t i = 7; i < 10; ++i) EXPECT_TRUE(targets[i].starts_with("/mygame/store/v1/index/"));
  // A missing store gets a line of its own while the exit status stays 0.
  EXPECT_NE(verified.out.find("\nstore: none at \"" + address() +
                              "store/v1/\"; launchers built with the store fetch every file "
                              "whole\n"),
            std::string::npos)
      << verified.out;
}

// With a store, every index and chunk is fetched and checked as a launcher built with
// the store does; each kind of damage fails the verification with a line naming it.
TEST_F(VerifyTest, TheStoreIsCheckedAsAStoreModeLauncherFetchesIt) {
  // Written before make, so the manifest and the store describe the new 500000 bytes, two runs of
  // different letters.
  writeFile(release("dbc/spells.dbc"), std::string(300000, 's') + std::string(200000, 't'));
  const std::string store = release("store");
  // remove_all comes first so each case starts from a freshly made store, with no damage left by
  // the case before.
  auto makeWithStore = [&] {
    std::filesystem::remove_all(store);
    Outcome made = run({TOVIN_MANIFEST_PATH, "make", root / "mygame", "--store", store, "-o",
                        release("manifest-linux.json")},
                       "");
    ASSERT_EQ(made.status, 0) << made.err;
  };
  makeWithStore();
  Outcome verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out;
  // The store's summary sits among other lines, so only its start is searched for.
  EXPECT_NE(verified.out.find("store verified: the indexes of 3 files and their "),
            std::string::npos)
      << verified.out;

  const std::string programHash =
      "1310ca2c8932dbd118668bd97442558a3e1f546b5e15c69699dfbd6024f548d8";  // of "program"
  // Paths of tovin's index and its single chunk, both named by the digest above; each case damages
  // one of them.
  const std::string programIndex = store + "/v1/index/" + programHash;
  const std::string programChunk = store + "/v1/chunks/13/" + programHash;  // one chunk
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string line;
  };
  // Every case damages only tovin's index or chunk, so each expects exactly 1 of 3 files to fail.
  // The second case writes a well-formed chunk of other bytes, which decodes but no longer hashes
  // to its name; the third writes four bytes the index decoder rejects.
  const Case kCases[] = {
      {"a missing chunk", [&] { std::filesystem::remove(programChunk); },
       "\"tovin\": the chunk " + programHash + ": the server answered 404 for \"" + address() +
           "store/v1/chunks/13/" + programHash + "\"\n"},
      {"a chunk that does not match its name",
       [&] { writeFile(programChunk, *store::compressChunk("PROGRAM")); },
       "\"tovin\": the chunk " + programHash + " does not match its name: its bytes have "},
      {"an index that cannot be decoded", [&] { writeFile(programIndex, "TVIX"); },
       "\"tovin\": \"" + address() + "store/v1/index/" + programHash +
           "\": the index cannot be decoded: "},
      {"a missing index", [&] { std::filesystem::remove(programIndex); },
       "no index in the store for 1 files (launchers built with the store fetch them whole): "
       "\"tovin\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    makeWithStore();
    // The damage comes after make, which rebuilds the whole store for each case.
    c.damage();
    verified = verify();
    EXPECT_EQ(verified.status, kNotVerified) << verified.out;
    // The files themselves are untouched, so the manifest check still passes; the failure and
    // status 3 come from the store alone.
    EXPECT_NE(verified.out.find("verified: all 3 files match the manifest"), std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find(c.line), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("store not verified: 1 of 3 files fail at \"" + address() +
                                "store/v1/\""),
              std::string::npos)
        << verified.out;
  }
}

// Every kind of problem is one line naming the entry, in manifest order, and the exit
// status is 1. The manifest is written by hand to hold what `make` never writes.
TEST_F(VerifyTest, EachProblemIsNamedOnItsOwnLine) {
  // A well-formed 64-digit hash for entries that fail before any digest is compared; its value
  // appears in no expected line.
  const std::string good = "0c8fc4e0e1ab8b9fa3aa7a0d23d1de02e63e1d30c6c3d46d8f56e5ba0ff6f3a8";
  writeFile(release("forbidden"), "x");
  Route forbidden;
  // The file exists on disk, but its route answers 403 instead of sending it.
  forbidden.status = 403;
  server.setRoute("/mygame/forbidden", forbidden);
  writeFile(release("cut"), std::string(100000, 'c'));
  Route cut;
  cut.bodyFile = release("cut");
  // Sends 1000 of the file's 100000 bytes and closes, so the read ends early and the entry fails
  // with "unexpected EOF", not with a digest mismatch.
  cut.cutAfter = 1000;
  server.setRoute("/mygame/cut", cut);
  // Hand-written JSON: tovin's hash is 64 zeros, so its line shows both that and the digest of
  // what was sent; each other entry runs into one other problem before any hashing.
  const std::string manifest = "[{\"path\":\"tovin\",\"hash\":\"" + std::string(64, '0') +
                               "\"},"  // changed after make
                               "{\"path\":\"dbc/gone.dbc\",\"hash\":\"" +
                               good +
                               "\"},"  // never uploaded
                               "{\"path\":\"forbidden\",\"hash\":\"" +
                               good +
                               "\"},"
                               "{\"path\":\"../outside\",\"hash\":\"" +
                               good +
                               "\"},"
                               "{\"path\":\"100%.txt\",\"hash\":\"" +
                               good +
                               "\"},"
                               "{\"path\":\"what?.txt\",\"hash\":\"" +
                               good +
                               "\"},"
                               "{\"path\":\"cut\",\"hash\":\"" +
                               good + "\"}]";
  // Replaces the whole manifest; make is never run in this test.
  writeFile(release("manifest-linux.json"), manifest);

  Outcome verified = verify();
  EXPECT_EQ(verified.status, kNotVerified);
  const std::string base = address();
  // Compares everything before the last '(' in the output, which leaves out the rest of the final
  // line; every earlier line must match in full and in manifest order.
  EXPECT_EQ(verified.out.substr(0, verified.out.rfind('(')),
            "signature: none (the server answered 404 for \"" + address() +
                "manifest-linux.json.sig\"): launchers built without a key use the manifest; "
                "every launcher built with a public key refuses it\n"
                "\"tovin\": digest mismatch: the manifest says \"" +
                std::string(64, '0') +
                "\", the server sent "
                "1310ca2c8932dbd118668bd97442558a3e1f546b5e15c69699dfbd6024f548d8\n"
                "\"dbc/gone.dbc\": the server answered 404 for \"" +
                base +
                "dbc/gone.dbc\"\n"
                "\"forbidden\": the server answered 403 for \"" +
                base +
                "forbidden\"\n"
                "\"../outside\": the launcher skips it, the path leaves the install folder\n"
                "\"100%.txt\": the launcher cannot request it: its name holds '%', "
                "which the launcher's request URL would not carry as written\n"
                "\"what?.txt\": the launcher cannot request it: its name holds '?', "
                "which the launcher's request URL would not carry as written\n"
                "\"cut\": reading \"" +
                base +
                "cut\": unexpected EOF\n"
                "not verified: 7 of 7 files fail ");
}

// What stops every launcher at the manifest stops the verification there, in the
// launcher's own words.
TEST_F(VerifyTest, AManifestNoLauncherCanReadFailsInTheLaunchersWords) {
  // Only used for its CA file, which makes the first case's connection fail the certificate check.
  HttpsServer other;  // its CA is not the one that signed our server's certificate
  const struct {
    const char* name;
    std::string manifest;  // empty: none on the server
    std::string caFile;
    std::string error;
    int status;
  } cases[] = {
      {"untrusted certificate", "[]", other.caFile(),
       "impossibile scaricare manifest-linux.json: Get \"" + address() +
           "manifest-linux.json\": SSL certificate problem: unable to get local issuer "
           "certificate",
       kUnreachable},
      {"not uploaded", "", server.caFile(), "il server ha risposto con codice: 404", kNotVerified},
      {"cut short", "[{\"path\":\"tovin\"", server.caFile(),
       "impossibile decodificare manifest-linux.json: unexpected EOF", kNotVerified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one release folder, so the case without a manifest removes the one the case
    // before wrote.
    if (c.manifest.empty()) {
      ::unlink(release("manifest-linux.json").c_str());
    } else {
      writeFile(release("manifest-linux.json"), c.manifest);
    }
    // Runs with each case's own CA file, so only the first case sees an untrusted certificate.
    Outcome verified = run({TOVIN_MANIFEST_PATH, "verify", address()}, c.caFile);
    EXPECT_EQ(verified.status, c.status);
    // Standard output must be exactly these two lines: once no launcher can read the manifest,
    // nothing about files, signature or store is printed.
    EXPECT_EQ(verified.out, "the launcher's error: " + c.error +
                                "\nnot verified: no launcher can read the manifest at \"" +
                                address() + "manifest-linux.json\"\n");
  }
}

// On a terminal a progress line counts files and bytes; it is gone before the summary.
TEST_F(VerifyTest, ShowsProgressOnATerminal) {
  makeManifest();
  Route slow;
  slow.bodyFile = release("dbc/spells.dbc");
  // At 400000 bytes per second the 300000-byte file takes about 0.75 s, long enough for a progress
  // line to be drawn before the summary.
  slow.bytesPerSecond = 400000;
  server.setRoute("/mygame/dbc/spells.dbc", slow);
  // script(1) gives the tool a terminal and copies what it shows to its own output.
  Outcome shown = run({"/usr/bin/script", "-qefc",
                       std::string(TOVIN_MANIFEST_PATH) + " verify " + address(), "/dev/null"},
                      server.caFile());
  // With -e, script exits with the tool's own status.
  EXPECT_EQ(shown.status, 0) << shown.out;
  std::smatch progress;
  // A progress line starts with a carriage return and ends with ESC[K, which clears the rest of
  // the terminal line; it shows 0 to 2 of 3 files because it is drawn before the last file is
  // done.
  ASSERT_TRUE(
      std::regex_search(shown.out, progress,
                        std::regex(R"(\r[0-2]/3 files, [0-9]+\.[0-9] MiB, [0-9.]+ MiB/s\x1b\[K)")))
      << shown.out;
  const size_t summary = shown.out.find("verified: all 3 files match the manifest");
  // The last "\r ESC[K" before the summary is the clearing of the progress line; the progress must
  // come before it and the summary after it.
  const size_t cleared = shown.out.rfind("\r\033[K", summary);
  EXPECT_LT(static_cast<size_t>(progress.position()), cleared);
  EXPECT_LT(cleared, summary);
}

// With --key it judges the signature as a launcher built with those keys (and product, and
// installed release) would, and names the release; without, it never asks for one.
TEST_F(VerifyTest, WithKeysTheSignatureDecidesAsInALauncherBuiltWithThem) {
  makeManifest();
  // A folder for the second key pair; mine is the test suite's fixed pair.
  TempDir keys;
  const KeyPair mine = testKeyPair();
  const KeyPair other = makeKeyPair(keys.path(), "other");
  // The exact bytes served, which every signature in the table signs except the one made for
  // another manifest.
  const std::string manifest = readFile(release("manifest-linux.json")).value();
  // Every refused case prints the launcher's error starting with this, then the refusal line
  // below.
  const std::string failed = "the launcher's error: impossibile verificare manifest-linux.json: ";
  const std::string refused = "not verified: no launcher built with these keys can read";
  const struct {
    const char* name;
    std::string signature;  // empty: none served
    std::vector<std::string> options;
    int status;
    std::string out;  // how standard output begins
    // The launcher's request (with keys), and the publisher's look at how the signature
    // is served once the manifest counts (and always without keys).
    size_t signatureRequests;
  } cases[] = {
      {"signed by the key given",
       signatureFor(manifest, mine.privateFile),
       {"--key", mine.publicFile},
       0,
       "signature: a launcher built with these keys accepts the manifest, release 1; does not "
       "expire\nverified: all 3 ",
       2},
      {"the release a launcher has installed",
       signatureFor(manifest, mine.privateFile, Statement{.product = "mygame", .sequence = 7}),
       {"--key", mine.publicFile, "--min-sequence", "7", "--product", "mygame"},
       0,
       "signature: a launcher built with these keys accepts the manifest, release 7 of mygame; ",
       2},
      {"an older release than a launcher has installed",
       signatureFor(manifest, mine.privateFile, Statement{.sequence = 6}),
       {"--key", mine.publicFile, "--min-sequence", "7"},
       kNotVerified,
       failed + "signature is for release 6, older than release 7 installed here\n" + refused,
       1},
      {"another product's release",
       signatureFor(manifest, mine.privateFile, Statement{.product = "othergame"}),
       {"--key", mine.publicFile, "--product", "mygame"},
       kNotVerified,
       failed + "signature is for the product othergame, not mygame\n" + refused,
       1},
      {"signed by the second key given",
       signatureFor(manifest, mine.privateFile),
       {"--key", other.publicFile, "--key", mine.publicFile},
       0,
       "signature: ",
       2},
      {"signed by another key",
       signatureFor(manifest, other.privateFile),
       {"--key", mine.publicFile},
       kNotVerified,
       failed + "signature does not match any key this launcher trusts\n" + refused,
       1},
      {"no signature",
       "",
       {"--key", mine.publicFile},
       kNotVerified,
       failed + "no signature: il server ha risposto con codice: 404\n" + refused,
       1},
      {"expired",
       signatureFor(manifest, mine.privateFile, "2024-02-29T12:00:00Z"),
       {"--key", mine.publicFile},
       kNotVerified,
       failed + "signature expired on 2024-02-29T12:00:00Z\n" + refused,
       1},
      {"no key: no key is checked",
       signatureFor(manifest, other.privateFile),
       {},
       0,
       "signature: \"" + address() +
           "manifest-linux.json.sig\" describes this manifest and "
           "does not expire; launchers built with a public key accept it if one of their keys "
           "made it (verify --key PUBLIC checks that)\nverified: all 3 ",
       1},
  };
  // The request counts in the table: 2 when a launcher with keys accepts the manifest (its own
  // request plus the publisher's look), and 1 when it refuses or when no key is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(release("manifest-linux.json.sig").c_str());
    if (!c.signature.empty()) writeFile(release("manifest-linux.json.sig"), c.signature);
    // The request log is cleared so the count below covers this run only.
    server.clearRequests();
    Outcome verified = verify(c.options);
    EXPECT_EQ(verified.status, c.status) << verified.out << verified.err;
    EXPECT_TRUE(verified.out.starts_with(c.out)) << verified.out;
    size_t asked = 0;
    for (const ReceivedRequest& r : server.requests()) {
      // The comparison adds 1 for each request for the .sig and 0 for every other request.
      asked += r.target == "/mygame/manifest-linux.json.sig";
    }
    EXPECT_EQ(asked, c.signatureRequests);
  }
  // A private key file given as --key exits with 1 and names the problem on stderr.
  Outcome badKey = verify({"--key", mine.privateFile});
  EXPECT_EQ(badKey.status, 1);
  EXPECT_NE(badKey.err.find("is a private key"), std::string::npos) << badKey.err;
  // Each of these usage errors exits with 2: --min-sequence and --product need --key, a sequence
  // of 0 or with a leading zero is refused, and a product name may not hold a blank.
  const struct {
    std::vector<std::string> options;
    std::string error;
  } usage[] = {
      {{"--min-sequence", "7"}, "--min-sequence goes with --key"},
      {{"--key", mine.publicFile, "--min-sequence", "0"}, "--min-sequence takes a release number"},
      {{"--key", mine.publicFile, "--min-sequence", "07"}, "--min-sequence takes a release number"},
      {{"--product", "mygame"}, "--product goes with --key"},
      {{"--key", mine.publicFile, "--product", "my game"}, "--product takes a name"},
  };
  for (const auto& u : usage) {
    SCOPED_TRACE(u.error);
    Outcome wrong = verify(u.options);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find(u.error), std::string::npos) << wrong.err;
  }
}

// "2027-01-31T12:00:00Z", `seconds` from now.
std::string utcFromNow(long seconds) {
  // Adds the seconds to the current time and formats it in UTC; the 20 characters plus the NUL fit
  // in 32 for any four-digit year.
  const std::time_t when = std::time(nullptr) + seconds;
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// No green check for a release that launchers built with a key would refuse, or that a
// cache may hand out old: each case names its problem on a line of its own.
TEST_F(VerifyTest, NoGreenCheckForWhatSignedLaunchersOrCachesWouldGetWrong) {
  makeManifest();
  const KeyPair mine = testKeyPair();
  const std::string manifest = readFile(release("manifest-linux.json")).value();
  // The signature's address in quotes, as the problem lines print it.
  const std::string sigUrl = "\"" + address() + "manifest-linux.json.sig\"";
  // Also given to the cases that should pass, since setRootHeaders replaces what SetUp set.
  const HeaderList noStore = {{"Cache-Control", "no-store"}};
  // Three days and ten minutes ahead, so the signature stays more than three whole days from
  // expiry while the test runs and the line says "in 3 days".
  const std::string inThreeDays = utcFromNow(3 * 86400 + 600);
  // Without --key, a missing .sig passes, while a .sig for other bytes or an expired one fails. A
  // missing no-store or present validators fail; the no-store check ignores the letter case and
  // other directives.
  const struct {
    const char* name;
    std::string signature;  // empty: none served
    HeaderList manifestHeaders, signatureHeaders;
    std::vector<std::string> options;
    int status;
    std::string line;
  } cases[] = {
      {"missing .sig, no key",
       "",
       noStore,
       noStore,
       {},
       0,
       "signature: none (the server answered 404 for " + sigUrl +
           "): launchers built without a key use the manifest; every launcher built with a "
           "public key refuses it\n"},
      {"stale .sig, no key",
       signatureFor("[]\n", mine.privateFile),
       noStore,
       noStore,
       {},
       kNotVerified,
       "\"manifest-linux.json.sig\": it signs another manifest (3 bytes, SHA-256 " +
           sha256Hex("[]\n") + "; the server sent " + std::to_string(manifest.size()) +
           " bytes, SHA-256 " + sha256Hex(manifest) +
           "): every launcher built with a public key refuses the manifest; sign it again\n"},
      {"expired .sig, no key",
       signatureFor(manifest, mine.privateFile, "2024-02-29T12:00:00Z"),
       noStore,
       noStore,
       {},
       kNotVerified,
       "\"manifest-linux.json.sig\": signature expired on 2024-02-29T12:00:00Z: every launcher "
       "built with a public key refuses the manifest\n"},
      {"manifest without no-store",
       signatureFor(manifest, mine.privateFile),
       {{"Cache-Control", "public, max-age=60"}},
       noStore,
       {"--key", mine.publicFile},
       kNotVerified,
       "\"manifest-linux.json\": served without \"Cache-Control: no-store\": a cache between "
       "the server and launchers may hand out an old copy (in nginx, the location for it must "
       "match the update address, '/' at the end included)\n"},
      {".sig without no-store",
       signatureFor(manifest, mine.privateFile),
       noStore,
       {},
       {"--key", mine.publicFile},
       kNotVerified,
       "\"manifest-linux.json.sig\": served without \"Cache-Control: no-store\""},
      {"validators on the manifest",
       "",
       {{"Cache-Control", "no-store"},
        {"ETag", "\"5f1-abc\""},
        {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}},
       noStore,
       {},
       kNotVerified,
       "\"manifest-linux.json\": served with ETag and Last-Modified, which let a cache keep and "
       "revalidate an old copy (in nginx: etag off, add_header Last-Modified \"\")\n"},
      {"no-store among other directives",
       "",
       {{"cache-control", "private, No-Store"}},
       noStore,
       {},
       0,
       "verified: all 3 files"},
      {"expires within --min-days",
       signatureFor(manifest, mine.privateFile, inThreeDays),
       noStore,
       noStore,
       {"--key", mine.publicFile, "--min-days", "7"},
       kNotVerified,
       "\"manifest-linux.json.sig\": the signature expires " + inThreeDays +
           ", in 3 days, sooner than --min-days 7: sign the manifest again (tovin-manifest sign "
           "--expires)\n"},
      {"expires after --min-days",
       signatureFor(manifest, mine.privateFile, inThreeDays),
       noStore,
       noStore,
       {"--key", mine.publicFile, "--min-days", "2"},
       0,
       "verified: all 3 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(release("manifest-linux.json.sig").c_str());
    if (!c.signature.empty()) writeFile(release("manifest-linux.json.sig"), c.signature);
    // The server keeps header settings from run to run, so each case sets both.
    server.setRootHeaders("manifest-linux.json", c.manifestHeaders);
    server.setRootHeaders("manifest-linux.json.sig", c.signatureHeaders);
    Outcome verified = verify(c.options);
    EXPECT_EQ(verified.status, c.status) << verified.out << verified.err;
    EXPECT_NE(verified.out.find(c.line), std::string::npos) << verified.out;
    // Each failing case here has exactly one problem, and all the files still match.
    if (c.status != 0) {
      EXPECT_NE(verified.out.find("\nnot verified: all 3 files match the manifest, and 1 problem "
                                  "of the manifest or its signature ("),
                std::string::npos)
          << verified.out;
    }
  }
  EXPECT_EQ(verify({"--min-days", "7"}).status, 2) << "--min-days goes with --key";
}

}  // namespace
}  // namespace tovin::test
