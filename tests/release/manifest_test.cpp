// fetchManifest against the tests' real HTTPS server on loopback, through the real client.
#include "release/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "release/installed_release.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::HttpsServer;
using test::Route;

// One server shared by every test, started at the first call; SetUp clears its routes and recorded
// requests so cases do not see each other's.
HttpsServer& server() {
  static HttpsServer instance;
  return instance;
}

// A client loads its trust store once, at its first request, so each test uses a client
// of its own that trusts this server's CA; the variable is put back for other tests.
class FetchManifest : public ::testing::Test {
 protected:
  // Points SSL_CERT_FILE at the server's CA so client_ trusts it, after saving any earlier value
  // for TearDown.
  void SetUp() override {
    // saved_ stays empty when the variable was unset, so TearDown can unset it rather than set it
    // to an empty string.
    if (const char* value = std::getenv("SSL_CERT_FILE")) saved_ = value;
    ::setenv("SSL_CERT_FILE", server().caFile().c_str(), 1);
    server().clearRoutes();
    server().clearRequests();
  }
  // Puts SSL_CERT_FILE back as it was before SetUp.
  void TearDown() override {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // An UpdateServer given only a client and base URL has no keys, so fetches through this helper
  // send no signature request (one request in AsksForTheManifestFileOnce).
  Result<Manifest> fetch() { return fetchManifest(UpdateServer{client_, server().baseUrl()}); }

  // Built with the fixture, before SetUp runs; that works because the trust store is loaded at the
  // first request, after SetUp has set the variable.
  HttpClient client_;

 private:
  std::optional<std::string> saved_;
};

// The path manifestFile() names under the server's base URL.
const std::string kManifestTarget = "/manifest-linux.json";
// Member names in three letter cases; the decoder matches them regardless, giving kEntries.
const std::string kBody =
    R"([{"path":"linux/tovin","hash":"aa"},{"Path":"dbc/a.dbc","HASH":"bb"}])";
const Manifest kEntries = {{"linux/tovin", "aa"}, {"dbc/a.dbc", "bb"}};

// A route answering with this status and body; every other Route field keeps its default.
Route answer(int status, std::string body) {
  Route route;
  route.status = status;
  route.body = std::move(body);
  return route;
}

// The fetch makes exactly one GET, for the manifest file, and decodes its body.
TEST_F(FetchManifest, AsksForTheManifestFileOnce) {
  EXPECT_EQ(manifestFile(), "manifest-linux.json");
  server().setRoute(kManifestTarget, answer(200, kBody));
  Result<Manifest> manifest = fetch();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(*manifest, kEntries);
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kManifestTarget);
}

// Transfer encodings are undone before decoding; any status but 200 is refused, even 206 or a 404
// whose page is a valid manifest. The kind separates causes: a cut body gives "unexpected EOF" as
// Network, while an empty 200 body gives "EOF" as Manifest.
TEST_F(FetchManifest, StatusBodyAndTransferCases) {
  Route gzip = answer(200, kBody);
  gzip.gzipAs = "gzip";
  Route chunked = answer(200, kBody);
  chunked.chunked = true;
  Route cut = answer(200, kBody);
  // The server stops sending after 20 bytes of the body.
  cut.cutAfter = 20;
  // A copy of the cut route, also sent chunked, so the cut lands inside the chunked framing.
  Route cutChunked = cut;
  cutChunked.chunked = true;

  const struct {
    const char* name;
    Route route;
    Manifest entries;
    std::string error;  // empty for success
    // Compared only for failing cases; successes leave the default.
    ErrorKind kind = ErrorKind::Other;
  } cases[] = {
      {"plain", answer(200, kBody), kEntries, ""},
      {"gzip", gzip, kEntries, ""},
      {"chunked", chunked, kEntries, ""},
      {"empty array", answer(200, "[]"), {}, ""},
      {"null", answer(200, "null"), {}, ""},
      {"404 with a manifest as its page",
       answer(404, kBody),
       {},
       "il server ha risposto con codice: 404",
       ErrorKind::ServerStatus},
      {"204",
       answer(204, ""),
       {},
       "il server ha risposto con codice: 204",
       ErrorKind::ServerStatus},
      {"206",
       answer(206, kBody),
       {},
       "il server ha risposto con codice: 206",
       ErrorKind::ServerStatus},
      {"500",
       answer(500, "oops"),
       {},
       "il server ha risposto con codice: 500",
       ErrorKind::ServerStatus},
      {"302 without Location",
       answer(302, ""),
       {},
       "il server ha risposto con codice: 302",
       ErrorKind::ServerStatus},
      {"empty body",
       answer(200, ""),
       {},
       "impossibile decodificare manifest-linux.json: EOF",
       ErrorKind::Manifest},
      {"blank body",
       answer(200, " \r\n"),
       {},
       "impossibile decodificare manifest-linux.json: EOF",
       ErrorKind::Manifest},
      {"body cut by the server",
       cut,
       {},
       "impossibile decodificare manifest-linux.json: unexpected EOF",
       ErrorKind::Network},
      {"chunked body cut by the server",
       cutChunked,
       {},
       "impossibile decodificare manifest-linux.json: unexpected EOF",
       ErrorKind::Network},
      {"no JSON",
       answer(200, "<html>"),
       {},
       "impossibile decodificare manifest-linux.json: syntax error at offset 0: unexpected '<' "
       "where a value should begin",
       ErrorKind::Manifest},
      {"wrong type",
       answer(200, R"({"path":"a"})"),
       {},
       "impossibile decodificare manifest-linux.json: type mismatch at offset 0: the manifest "
       "must be an array, not an object",
       ErrorKind::Manifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes persist on the shared server, so each case replaces the previous one's.
    server().clearRoutes();
    server().setRoute(kManifestTarget, c.route);
    Result<Manifest> manifest = fetch();
    if (c.error.empty()) {
      ASSERT_TRUE(manifest.ok()) << manifest.error().message();
      EXPECT_EQ(*manifest, c.entries);
    } else {
      ASSERT_FALSE(manifest.ok());
      EXPECT_EQ(manifest.error().message(), c.error);
      // Both cut-body cases share their message with no other kind, so the kind is what shows the
      // cut counted as a network failure.
      EXPECT_EQ(manifest.error().kind(), c.kind);
    }
  }
}

// Nine redirects are followed to the manifest; the tenth fails the download. Both runs make 10
// requests: nine hops plus the final page, or ten hops with /hop10 never asked for.
TEST_F(FetchManifest, TenthRedirectFailsTheDownload) {
  for (int redirects : {9, 10}) {
    SCOPED_TRACE(std::to_string(redirects) + " redirects");
    server().clearRoutes();
    server().clearRequests();
    for (int i = 0; i < redirects; ++i) {
      // The chain runs from the manifest path to /hop1 and on, each answering 302 with a relative
      // Location to the next hop.
      const std::string from = i == 0 ? kManifestTarget : "/hop" + std::to_string(i);
      Route hop = answer(302, "");
      hop.headers = {{"Location", "/hop" + std::to_string(i + 1)}};
      server().setRoute(from, hop);
    }
    // Only the last hop serves the manifest.
    server().setRoute("/hop" + std::to_string(redirects), answer(200, kBody));
    Result<Manifest> manifest = fetch();
    if (redirects == 9) {
      ASSERT_TRUE(manifest.ok()) << manifest.error().message();
      EXPECT_EQ(*manifest, kEntries);
    } else {
      ASSERT_FALSE(manifest.ok());
      EXPECT_EQ(
          manifest.error().message(),
          "impossibile scaricare manifest-linux.json: Get \"/hop10\": stopped after 10 redirects");
      // The client's own error is kept as the cause, while the message prefixes it with the file
      // that failed.
      ASSERT_NE(manifest.error().cause(), nullptr);
      EXPECT_EQ(manifest.error().cause()->message(), "Get \"/hop10\": stopped after 10 redirects");
    }
    EXPECT_EQ(server().requests().size(), 10u);
  }
}

TEST_F(FetchManifest, UnreachableServerWrapsTheClientsError) {
  // A port that was just free: nothing listens there.
  int port;
  {
    HttpsServer gone;
    port = gone.port();
  }
  // The base ends in a slash, and the expected URL is the base followed directly by the manifest
  // file.
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
  Result<Manifest> manifest = fetchManifest(UpdateServer{client_, base});
  ASSERT_FALSE(manifest.ok());
  const std::string expected =
      "impossibile scaricare manifest-linux.json: Get \"" + base + "manifest-linux.json\": ";
  EXPECT_EQ(manifest.error().message().substr(0, expected.size()), expected)
      << manifest.error().message();
  ASSERT_NE(manifest.error().cause(), nullptr);
  // Only the start of the client's message is checked, since the text of a refused connection
  // varies.
  EXPECT_EQ(manifest.error().cause()->message().substr(0, 4), "Get ");
}

// The document ends at its closing bracket: the rest of the body is neither awaited nor
// parsed, even when the server never sends it.
TEST_F(FetchManifest, StopsAtTheEndOfTheDocument) {
  // The document is 25 bytes long, so stallAfter = 25 stalls the server right after the closing
  // bracket.
  Route stalled = answer(200, R"([{"path":"a","hash":"b"}] and then nothing for a long time)");
  stalled.stallAfter = 25;
  server().clearRoutes();
  server().setRoute(kManifestTarget, stalled);
  // Run on another thread so a hang shows up as a timeout instead of blocking the test.
  auto fetched = std::async(std::launch::async, [this] { return fetch(); });
  ASSERT_EQ(fetched.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "waited for bytes after the closing bracket";
  Result<Manifest> manifest = fetched.get();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(*manifest, (Manifest{{"a", "b"}}));
}

// With keys, the signature beside the manifest decides; the manifest's own errors come
// first and unchanged, and a launcher without keys never asks for a signature.
TEST_F(FetchManifest, SignatureCases) {
  // key holds the PEM text of the test public key; signingKey is the private key's path, passed to
  // signatureFor.
  const std::string key = *test::readFile(test::testKeyPair().publicFile);
  const std::string& signingKey = test::testKeyPair().privateFile;
  // A route serving the signature over exactly these bytes.
  auto signature = [&](const std::string& manifest) {
    return answer(200, test::signatureFor(manifest, signingKey));
  };
  // Longer than the decoder's reads, so that it stops before the end of the body.
  const std::string trailed = kBody + "\n" + std::string(300000, '~');
  Route gzip = answer(200, kBody);
  gzip.gzipAs = "gzip";
  // The signature's route stops after 40 bytes of its body.
  Route signatureCut = signature(kBody);
  signatureCut.cutAfter = 40;
  const std::string failed = "impossibile verificare manifest-linux.json: ";

  const struct {
    const char* name;
    Route manifest, signature;
    std::vector<std::string> keys;
    std::string error;  // how the message begins; empty for success
    // False where no signature request is made: an unusable key, a manifest that fails on its own,
    // or no keys at all.
    bool asksForSignature = true;
  } cases[] = {
      {"signed", answer(200, kBody), signature(kBody), {key}, ""},
      {"gzip on the wire: the decoded bytes are signed", gzip, signature(kBody), {key}, ""},
      {"text after the document is signed too",
       answer(200, trailed),
       signature(trailed),
       {key},
       ""},
      {"text after the document added after signing",
       answer(200, trailed),
       signature(kBody),
       {key},
       failed + "signature does not match the manifest: signed "},
      {"no signature",
       answer(200, kBody),
       answer(404, "<html>"),
       {key},
       failed + "no signature: il server ha risposto con codice: 404"},
      {"signature cut off by the server",
       answer(200, kBody),
       signatureCut,
       {key},
       failed + "unreadable signature: "},
      {"signature larger than any real one",
       answer(200, kBody),
       answer(200, std::string(5000, 'x')),
       {key},
       failed + "malformed signature: longer than 4096 bytes"},
      {"a built-in key that is none",
       answer(200, kBody),
       signature(kBody),
       {"not a key"},
       failed + "key 1: no PEM public key",
       false},
      {"manifest that does not decode",
       answer(200, "<html>"),
       signature("<html>"),
       {key},
       "impossibile decodificare manifest-linux.json: syntax error",
       false},
      {"manifest status",
       answer(404, kBody),
       signature(kBody),
       {key},
       "il server ha risposto con codice: 404",
       false},
      {"no keys: no signature asked for",
       answer(200, kBody),
       answer(200, "garbage"),
       {},
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearRoutes();
    server().clearRequests();
    server().setRoute(kManifestTarget, c.manifest);
    // The signature is served beside the manifest, at its path with ".sig" appended.
    server().setRoute(kManifestTarget + ".sig", c.signature);
    // Views into c.keys, which live in the cases array for the whole loop.
    const std::vector<std::string_view> keys(c.keys.begin(), c.keys.end());
    Result<Manifest> manifest = fetchManifest(UpdateServer{client_, server().baseUrl(), keys});
    if (c.error.empty()) {
      ASSERT_TRUE(manifest.ok()) << manifest.error().message();
      EXPECT_EQ(*manifest, kEntries);
    } else {
      ASSERT_FALSE(manifest.ok());
      EXPECT_TRUE(manifest.error().message().starts_with(c.error)) << manifest.error().message();
    }
    const auto requests = server().requests();
    // One request when the fetch stops before the signature, two otherwise.
    ASSERT_EQ(requests.size(), c.asksForSignature ? 2u : 1u);
    EXPECT_EQ(requests[0].target, kManifestTarget);
    if (c.asksForSignature) {
      EXPECT_EQ(requests[1].target, kManifestTarget + ".sig");
      // The manifest was read to its end, so its connection serves the signature too.
      EXPECT_EQ(requests[1].connection, requests[0].connection);
    }
  }
}

// With keys, the manifest and its signature share one deadline that grows with the bytes
// received: a server that drips either is given up on, a large manifest that arrives
// steadily is not, and without keys only the client's own limits apply.
TEST_F(FetchManifest, WithKeysTheManifestAndSignatureMustArriveInTime) {
  using namespace std::chrono_literals;
  // Same key material as in SignatureCases; both cases with keys here sign their manifest
  // correctly, so only timing can fail them.
  const std::string key = *test::readFile(test::testKeyPair().publicFile);
  const std::string& signingKey = test::testKeyPair().privateFile;
  // Well past the drips' 1.5 s, well short of their minutes.
  const std::string large = kBody + "\n" + std::string(200000, '~');
  // A 200 route whose body the server sends at no more than bytesPerSecond.
  auto throttled = [](std::string body, long bytesPerSecond) {
    Route route = answer(200, std::move(body));
    route.bytesPerSecond = bytesPerSecond;
    return route;
  };
  const std::string late =
      "impossibile scaricare manifest-linux.json: the manifest and its signature did not "
      "arrive within 1 s";
  // The drips send about 70 bytes at 2 bytes a second, taking over half a minute; the large body,
  // over 200,000 bytes at 60,000 a second, needs more than 3 s.
  const struct {
    const char* name;
    Route manifest, signature;
    bool keys;
    std::string error;  // how the message begins; empty for success
  } cases[] = {
      {"the manifest drips", throttled(kBody, 2),
       answer(200, test::signatureFor(kBody, signingKey)), true, late},
      {"the signature drips", answer(200, kBody),
       throttled(test::signatureFor(kBody, signingKey), 2), true, late},
      {"a large manifest, steadily above the floor", throttled(large, 60000),
       answer(200, test::signatureFor(large, signingKey)), true, ""},
      {"no keys: a slow manifest is waited for", throttled(kBody, 25), answer(404, ""), false, ""},
  };
  // Each case uses its own client, and routes are replaced per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearRoutes();
    server().setRoute(kManifestTarget, c.manifest);
    server().setRoute(kManifestTarget + ".sig", c.signature);
    // An empty key list turns off signatures and, with them, the combined deadline.
    const std::vector<std::string_view> keys =
        c.keys ? std::vector<std::string_view>{key} : std::vector<std::string_view>{};
    // Its own client: a stopped transfer's connection is not left to the next case.
    HttpClient client;
    const auto start = std::chrono::steady_clock::now();
    // A base deadline of 1.5 s; 16384 is the floor the large case stays above at 60,000 bytes a
    // second, so its deadline must grow past 1.5 s for it to succeed.
    Result<Manifest> manifest = fetchManifest(
        UpdateServer{client, server().baseUrl(), keys, "", ManifestDeadline{1500ms, 16384}});
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(manifest.ok()) << manifest.error().message();
      // Only the first entry is compared, the one all these bodies share.
      EXPECT_EQ(manifest->front(), kEntries.front());
      // A success in under 2 s would not show that the deadline grew or was absent.
      EXPECT_GT(took, 2s) << "arrived within the base deadline: the case shows nothing";
    } else {
      ASSERT_FALSE(manifest.ok());
      EXPECT_TRUE(manifest.error().message().starts_with(c.error)) << manifest.error().message();
      // Giving up must not come before the base deadline of 1.5 s.
      EXPECT_GE(took, 1500ms);
      EXPECT_LT(took, 20s) << "the drip was waited for";
    }
  }
}

// A launcher with keys takes no release older than the one its install folder records,
// nor one for another product, and never lists the record itself.
TEST_F(FetchManifest, HeldToTheReleaseInstalledAndToTheProduct) {
  // Public key text for verification and the private key path used to sign each case's statement.
  const std::string key = *test::readFile(test::testKeyPair().publicFile);
  const std::vector<std::string_view> keys{key};
  const std::string& signingKey = test::testKeyPair().privateFile;
  // The publisher's own manifest lists the record too; the launcher leaves it out.
  const std::string body =
      R"([{"path":"tovin","hash":"aa"},{"path":"linux/.tovin-release","hash":"bb"}])";
  const std::string failed = "impossibile verificare manifest-linux.json: ";
  // Each case pairs the install folder's record with what the signed statement claims: its release
  // sequence, product or manifest file.
  const struct {
    const char* name;
    std::optional<std::string> record;  // the install folder's, nullopt: none
    test::Statement statement;
    std::string product;
    std::string error;                                // empty: taken
    std::optional<uint64_t> sequence = std::nullopt;  // the release taken
  } cases[] = {
      {"nothing recorded", std::nullopt, {.sequence = 3}, "", "", 3},
      {"the release recorded", "3\n", {.sequence = 3}, "", "", 3},
      {"a newer release", "3\n", {.sequence = 4}, "", "", 4},
      {"an older release",
       "3\n",
       {.sequence = 2},
       "",
       failed + "signature is for release 2, older than release 3 installed here"},
      {"the first format, nothing recorded", std::nullopt, {.sequence = std::nullopt}, "", "", 0},
      {"the first format, a release recorded",
       "1\n",
       {.sequence = std::nullopt},
       "",
       failed + "signature is for release 0, older than release 1 installed here"},
      {"a record that holds no number",
       "three\n",
       {.sequence = 3},
       "",
       failed + "unreadable record of the installed release: "},
      {"this launcher's product", std::nullopt, {.product = "mygame"}, "mygame", "", 1},
      {"another product",
       std::nullopt,
       {.product = "othergame"},
       "mygame",
       failed + "signature is for the product othergame, not mygame"},
      {"another platform's manifest",
       std::nullopt,
       {.file = "manifest-windows.json"},
       "",
       failed + "signature is for manifest-windows.json, not manifest-linux.json"},
  };
  // A fresh install folder each case, so one case's record never reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir install;
    if (c.record) test::writeFile(install / ".tovin-release", *c.record);
    server().clearRoutes();
    server().setRoute(kManifestTarget, answer(200, body));
    // The signature covers body together with the case's statement.
    server().setRoute(kManifestTarget + ".sig",
                      answer(200, test::signatureFor(body, signingKey, c.statement)));
    // The product is the launcher's own, compared with the product in the statement.
    const UpdateServer updates{client_, server().baseUrl(), keys, c.product};
    // ReleaseRecord reads the folder's record during fetch and remembers the release it took;
    // sequence() stays nullopt when the fetch fails.
    ReleaseRecord release(updates);
    Result<Manifest> manifest = release.fetch(install.path());
    if (c.error.empty()) {
      ASSERT_TRUE(manifest.ok()) << manifest.error().message();
      // The publisher lists linux/.tovin-release, but the taken manifest holds only the program
      // entry.
      EXPECT_EQ(*manifest, (Manifest{{"tovin", "aa"}}));
      EXPECT_EQ(release.sequence(), c.sequence);
    } else {
      ASSERT_FALSE(manifest.ok());
      EXPECT_TRUE(manifest.error().message().starts_with(c.error)) << manifest.error().message();
      // A refused manifest leaves no release taken.
      EXPECT_EQ(release.sequence(), std::nullopt);
    }
    // Fetching records nothing: only an installed release is.
    EXPECT_EQ(test::readFile(install / ".tovin-release"), c.record);
  }
}

}  // namespace
}  // namespace tovin
