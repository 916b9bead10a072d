// tovin-manifest's release metadata (keys, publish --keys, timestamp, verify --root), run
// as the real executable against the tests' HTTPS server, and read back by two clients:
// tuf-js from npm, which nobody here wrote, and the launcher's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "release/tuf_client.h"
#include "release/tuf_metadata.h"
#include "release/tuf_store.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "support/tuf_repository.h"
#include "tools/run_tool.h"

namespace tovin::test {
namespace {

namespace fs = std::filesystem;

// A site served as a web server configured for it serves it: SITE/current at the root,
// SITE/tuf at tuf/. The tool run by this test trusts its CA, and only that.
struct Served {
  // Serves the site, then points the tool at the test server's CA. The tool runs as a child and
  // inherits these variables. SSL_CERT_FILE names the only certificate file to trust, and
  // SSL_CERT_DIR names a folder that does not exist, so no folder of certificates is read.
  explicit Served(const std::string& site) {
    show(site);
    clearNetworkSettings();
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  // Can be called again to switch to another site on the same server. The test does this to serve
  // the thief's copy.
  void show(const std::string& site) {
    server.setRoot(site + "/current");
    // The live manifest is sent with Cache-Control: no-store.
    server.setRootHeaders("manifest-linux.json", {{"Cache-Control", "no-store"}});
    server.setMount("/tuf/", site + "/tuf");
  }
  HttpsServer server;
  std::string url() const { return server.baseUrl(); }
};

struct Publisher {
  // A release folder whose program says `text`.
  std::string release(const std::string& text) {
    // Each text gets its own folder under work. The same text again writes over the same files.
    std::string dir = work / ("release-" + text);
    writeFile(dir + "/tovin", text, 0755);
    writeFile(dir + "/data/a.dbc", "data of " + text);
    return dir;
  }
  Outcome publish(const std::string& text, std::vector<std::string> extra = {}) {
    // publish SITE RELEASE --keys KEYDIR, followed by any extra options.
    std::vector<std::string> args = {"publish", site.path(), release(text), "--keys", keys};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTool(args);
  }
  // Empty when no manifest is live.
  std::string liveManifest() const {
    return readFile(site / "current/manifest-linux.json").value_or("");
  }
  TempDir work, site;
  // Declared after work, so work is already built when this path is formed from it.
  const std::string keys = work / "keys";
};

// The launcher's own client over the site's files, as a launcher built with `root` whose
// install keeps `store`.
Result<std::string> refreshAsLauncher(const std::string& root, const std::string& site,
                                      const std::string& store, const std::string& product = "") {
  // Reads metadata from the site's tuf folder on disk instead of over HTTPS. A missing file is
  // reported as a 404 server status, and a file longer than maxLength is refused.
  TufFetch fetch = [&](const std::string& name, size_t maxLength) -> Result<std::string> {
    std::optional<std::string> bytes = readFile(site + "/tuf/" + name);
    if (!bytes) return Error(ErrorKind::ServerStatus, name + ": 404");
    if (bytes->size() > maxLength) return Error(name + ": too long");
    return *bytes;
  };
  // Only the store's parent folder is created. The store itself may or may not exist from an
  // earlier call.
  fs::create_directories(fs::path(store).parent_path());
  // The client trusts the bytes of root, keeps its state in store, and checks against the product
  // and the current time.
  TufClient client(readFile(root).value(), TufStore(store), fetch, {product, std::time(nullptr)});
  if (Status s = client.refresh(); !s.ok()) return s.error();
  Result<TufTarget> target = client.target("manifest-linux.json");
  if (!target.ok()) return target.error();
  // The target file is looked up by the name the metadata gives, then its bytes are checked
  // against that metadata before they are returned.
  std::optional<std::string> bytes = readFile(site + "/tuf/targets/" + target->fileName);
  if (!bytes) return Error("no target file " + target->fileName);
  if (Status s = checkTufTarget(*target, *bytes); !s.ok()) return s.error();
  return *bytes;
}

// tuf-js with the root `root` trusted first and what it kept in `dir` since.
Outcome tufJsRefresh(const Served& served, const std::string& dir, const std::string& root) {
  // root.json is copied only the first time. Later calls keep whatever tuf-js saved in dir, so a
  // client can be followed across a rotation.
  fs::create_directories(dir);
  if (!fs::exists(dir + "/root.json")) fs::copy_file(root, dir + "/root.json");
  return refreshWithTufJs(served.url() + "tuf", served.url() + "tuf/targets", dir,
                          "manifest-linux.json", served.server.caFile());
}

TEST(TufTools, ClientsReadAPublishedRepositoryAndFollowATargetsKeyRotation) {
  Publisher p;
  // Three root keys, any two of which must sign root metadata.
  ASSERT_EQ(runTool({"keys", "init", p.keys, "--root-keys", "3", "--root-threshold", "2"}).status,
            0);
  const std::string firstRoot = p.keys + "/1.root.json";
  // Right after init, 1.root.json and root.json hold the same bytes.
  EXPECT_EQ(readFile(firstRoot), readFile(p.keys + "/root.json"));
  for (const std::string& name : listDir(p.keys)) {
    SCOPED_TRACE(name);
    // Private keys are readable by their owner alone (0600), and the key folder is 0700.
    if (name.ends_with(".key.pem")) {
      EXPECT_EQ(fileMode(p.keys + "/" + name), 0600u);
    }
  }
  EXPECT_EQ(fileMode(p.keys), 0700u);

  Served served(p.site.path());
  Outcome first = p.publish("one", {"--product", "game", "--url", served.url()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("and its release metadata"), std::string::npos) << first.out;
  // Exactly these entries after the first publish, with versioned root, snapshot and targets files
  // and an unversioned timestamp.
  EXPECT_EQ(listDir(p.site / "tuf"),
            (std::vector<std::string>{"1.root.json", "1.snapshot.json", "1.targets.json", "targets",
                                      "timestamp.json"}));

  // Both clients take it, and get the live manifest's bytes.
  const std::string fieldJs = p.work / "tuf-js-field";
  Outcome js = tufJsRefresh(served, fieldJs, firstRoot);
  ASSERT_EQ(js.status, 0) << js.err;
  EXPECT_EQ(readFile(fieldJs + "/manifest-linux.json"), p.liveManifest());
  const std::string fieldStore = p.work / "field/.tovin-tuf";
  // The launcher is built for product "game", matching the --product given at publish.
  Result<std::string> launcher = refreshAsLauncher(firstRoot, p.site.path(), fieldStore, "game");
  ASSERT_TRUE(launcher.ok()) << launcher.error().message();
  EXPECT_EQ(*launcher, p.liveManifest());
  // A launcher of another product refuses it.
  Result<std::string> other =
      refreshAsLauncher(firstRoot, p.site.path(), p.work / "other/.tovin-tuf", "othergame");
  // The product is checked, so a launcher built for another product fails the refresh.
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message().find("is for product game"), std::string::npos);

  // The thief has a copy of the online keys (no root key) and of the site, from before
  // the rotation.
  const std::string thiefKeys = p.work / "thief-keys";
  const std::string thiefSite = p.work / "thief-site";
  fs::create_directories(thiefKeys);
  // Every key file except those starting "root-" is copied.
  for (const std::string& name : listDir(p.keys)) {
    if (!name.starts_with("root-")) fs::copy_file(p.keys + "/" + name, thiefKeys + "/" + name);
  }
  // Both copies are taken before the rotation, so the thief holds the old targets key and the old
  // metadata.
  fs::copy(p.site.path(), thiefSite, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  // Rotating writes a new root, and its output warns that the old key stops signing once that root
  // is live.
  Outcome rotated = runTool({"keys", "rotate", p.keys, "--role", "targets"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("no longer signs once it is live"), std::string::npos);
  // No --product here: the product is taken from the live metadata.
  Outcome second = p.publish("two", {"--url", served.url()});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // The product carried over from the live metadata.
  EXPECT_NE(second.out.find("product game"), std::string::npos) << second.out;
  EXPECT_TRUE(fs::exists(p.site / "tuf/2.root.json"));

  // Launchers from before the rotation follow it; so do fresh ones.
  for (const std::string& dir : {fieldJs, p.work / "tuf-js-fresh"}) {
    SCOPED_TRACE(dir);
    Outcome followed = tufJsRefresh(served, dir, firstRoot);
    ASSERT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(readFile(dir + "/manifest-linux.json"), p.liveManifest());
  }
  for (const std::string& store : {fieldStore, p.work / "fresh/.tovin-tuf"}) {
    SCOPED_TRACE(store);
    // The product is left empty here, and the refresh still succeeds.
    Result<std::string> followed = refreshAsLauncher(firstRoot, p.site.path(), store);
    ASSERT_TRUE(followed.ok()) << followed.error().message();
    EXPECT_EQ(*followed, p.liveManifest());
  }

  // The thief's keys no longer sign for the site: the tool says so...
  Outcome refused = runTool({"publish", p.site.path(), p.release("thief"), "--keys", thiefKeys});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("it is a copy from before a rotation"), std::string::npos)
      << refused.err;
  // ...and a release the thief signs with them (versions above the live ones, beside the
  // real root version 2) is refused by both clients.
  for (const char* text : {"thief-a", "thief-b", "thief-c"}) {
    ASSERT_EQ(runTool({"publish", thiefSite, p.release(text), "--keys", thiefKeys}).status, 0);
  }
  // With the real 2.root.json in place, clients learn the rotation and no longer accept the old
  // targets key the thief signed with.
  fs::copy_file(p.site / "tuf/2.root.json", thiefSite + "/tuf/2.root.json");
  served.show(thiefSite);
  Outcome jsRefuses = tufJsRefresh(served, fieldJs, firstRoot);
  EXPECT_EQ(jsRefuses.status, 1) << jsRefuses.out;
  EXPECT_NE(jsRefuses.err.find("targets was signed by 0/1 keys"), std::string::npos)
      << jsRefuses.err;
  Result<std::string> launcherRefuses = refreshAsLauncher(firstRoot, thiefSite, fieldStore);
  ASSERT_FALSE(launcherRefuses.ok());
  EXPECT_EQ(launcherRefuses.error().message(),
            "targets metadata is signed by 0 of the 1 keys it needs");
  Outcome verified = runTool({"verify", served.url(), "--root", firstRoot});
  // Status 3 is verify's refusal of what the server serves.
  EXPECT_EQ(verified.status, 3) << verified.out << verified.err;
}

TEST(TufTools, TimestampSignsAgainAndVerifySaysWhatExpires) {
  Publisher p;
  ASSERT_EQ(runTool({"keys", "init", p.keys}).status, 0);
  Served served(p.site.path());
  // A timestamp valid for two hours only.
  ASSERT_EQ(p.publish("one", {"--timestamp-expires", "2h"}).status, 0);
  const std::string root = p.keys + "/root.json";

  Outcome verified = runTool({"verify", served.url(), "--root", root});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("timestamp: version 1, expires "), std::string::npos);
  EXPECT_NE(verified.out.find(", in 2 hours\n"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("targets: version 1, expires "), std::string::npos);
  // Two hours is sooner than one day, so verify fails with 3 and names the command that signs
  // again.
  Outcome soon = runTool({"verify", served.url(), "--root", root, "--min-days", "1"});
  EXPECT_EQ(soon.status, 3);
  EXPECT_NE(soon.out.find("sooner than --min-days 1: sign it again (tovin-manifest timestamp)"),
            std::string::npos)
      << soon.out;

  // Signs a new timestamp that lasts long enough to pass --min-days 1 below.
  Outcome stamped = runTool({"timestamp", p.site.path(), "--keys", p.keys, "--expires", "3"});
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  // The timestamp version goes to 2 while the snapshot stays at version 1: only the timestamp was
  // signed again.
  EXPECT_NE(stamped.out.find(": version 2, snapshot version 1, expires "), std::string::npos);
  Outcome later = runTool({"verify", served.url(), "--root", root, "--min-days", "1"});
  EXPECT_EQ(later.status, 0) << later.out;
  EXPECT_NE(later.out.find("timestamp: version 2"), std::string::npos) << later.out;
  Outcome js = tufJsRefresh(served, p.work / "js", p.keys + "/1.root.json");
  EXPECT_EQ(js.status, 0) << js.err;

  // A timestamp key rotated goes live with the next timestamp alone; tuf-js follows.
  ASSERT_EQ(runTool({"keys", "rotate", p.keys, "--role", "timestamp"}).status, 0);
  Outcome rotated = runTool({"timestamp", p.site.path(), "--keys", p.keys});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("root version 2 is live"), std::string::npos) << rotated.out;
  js = tufJsRefresh(served, p.work / "js", p.keys + "/1.root.json");
  EXPECT_EQ(js.status, 0) << js.err;

  // What the server serves wrong, verify refuses (3), and no server at all is 4.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    int status;
    const char* says;
  };
  const std::string timestamp = p.site / "tuf/timestamp.json";
  // The good bytes, written back after each case.
  const std::string good = readFile(timestamp).value();
  const Case kCases[] = {
      {"a changed timestamp",
       [&] {
         // Cuts the file before its last "version" member and writes version 9 with the closing
         // braces. The signature no longer covers the bytes, so it counts as 0 valid signatures.
         writeFile(timestamp, good.substr(0, good.rfind("\"version\"")) + "\"version\":9}}\n");
       },
       3, "timestamp metadata is signed by 0 of the 1 keys it needs"},
      {"no timestamp", [&] { fs::remove(timestamp); }, 3, "status 404"},
      {"a manifest that is not the target",
       [&] { writeFile(p.site / "current/manifest-linux.json", "[]"); }, 3,
       "the server sends another manifest (2 bytes)"},
  };
  // Each case spoils the site, runs verify, then rewrites timestamp.json. The manifest case runs
  // last.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    Outcome bad = runTool({"verify", served.url(), "--root", root});
    EXPECT_EQ(bad.status, c.status) << bad.out << bad.err;
    EXPECT_NE((bad.out + bad.err).find(c.says), std::string::npos) << bad.out << bad.err;
    writeFile(timestamp, good);
  }
  // Nothing listens on port 1 on loopback, so the server cannot be reached, which is status 4.
  Outcome none = runTool({"verify", "https://127.0.0.1:1/", "--root", root});
  EXPECT_EQ(none.status, 4) << none.out << none.err;
}

// Each command refuses what it cannot sign as asked, and changes nothing live.
TEST(TufTools, CommandsRefuseKeysTheyCannotUse) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(Publisher&)> run;  // after one release published
    int status;
    const char* says;
  };
  // Each case runs after one release was published. It gives the arguments, the expected status
  // and a phrase from stderr.
  const Case kCases[] = {
      {"more root signatures than keys",
       [](Publisher& p) {
         // A threshold of 3 over 2 root keys can never be met, which is a usage error (2).
         return std::vector<std::string>{
             "keys", "init", p.work / "k2", "--root-keys", "2", "--root-threshold", "3"};
       },
       2, "more than the 2 root keys"},
      {"keys made again",
       [](Publisher& p) {
         // init on a folder that already holds keys is refused.
         return std::vector<std::string>{"keys", "init", p.keys};
       },
       1, "keys init never replaces keys"},
      {"a private key others can read",
       [](Publisher& p) {
         // Makes the targets private key readable by others, which publish refuses.
         for (const std::string& name : listDir(p.keys)) {
           if (name.starts_with("targets-") && name.ends_with(".key.pem")) {
             ::chmod((p.keys + "/" + name).c_str(), 0644);
           }
         }
         return std::vector<std::string>{"publish", p.site.path(), p.release("two"), "--keys",
                                         p.keys};
       },
       1, "can be read by others (mode 0644)"},
      {"the targets key missing",
       [](Publisher& p) {
         for (const std::string& name : listDir(p.keys)) {
           if (name.starts_with("targets-")) fs::remove(p.keys + "/" + name);
         }
         return std::vector<std::string>{"publish", p.site.path(), p.release("two"), "--keys",
                                         p.keys};
       },
       1, "holds 0 of the 1 targets keys that root version 1 needs"},
      {"another repository's keys",
       [](Publisher& p) {
         // A second, unrelated key folder whose keys the live root does not trust.
         runTool({"keys", "init", p.work / "k2"});
         return std::vector<std::string>{"publish", p.site.path(), p.release("two"), "--keys",
                                         p.work / "k2"};
       },
       1, "signed with the keys of another folder"},
      {"rotate without the root keys",
       [](Publisher& p) {
         for (const std::string& name : listDir(p.keys)) {
           if (name.starts_with("root-")) fs::remove(p.keys + "/" + name);
         }
         return std::vector<std::string>{"keys", "rotate", p.keys, "--role", "targets"};
       },
       1, "rotating needs the root keys"},
      {"a targets rotation put live by the timestamp alone",
       [](Publisher& p) {
         // After a targets rotation, the new root needs targets signed with the new key. Going
         // live through a timestamp alone would leave the old-key targets metadata, so it is
         // refused.
         runTool({"keys", "rotate", p.keys, "--role", "targets"});
         return std::vector<std::string>{"timestamp", p.site.path(), "--keys", p.keys};
       },
       1, "targets metadata is signed by 0 of the 1 keys it needs"},
      {"a timestamp before any release",
       [](Publisher& p) {
         // A site with no published metadata at all.
         fs::create_directories(p.work / "empty-site");
         return std::vector<std::string>{"timestamp", p.work / "empty-site", "--keys", p.keys};
       },
       1, "publish a release with --keys first"},
      {"timestamp without keys",
       [](Publisher& p) {
         return std::vector<std::string>{"timestamp", p.site.path()};
       },
       2, "timestamp needs --keys KEYDIR"},
      {"rotate without a role",
       [](Publisher& p) {
         return std::vector<std::string>{"keys", "rotate", p.keys};
       },
       2, "keys rotate needs --role"},
      {"publish --product without --keys",
       [](Publisher& p) {
         return std::vector<std::string>{"publish", p.site.path(), p.release("two"), "--product",
                                         "game"};
       },
       2, "go with --keys"},
  };
  // Each case gets a fresh publisher with one release. After the command, timestamp.json and the
  // tuf folder's listing must be exactly as before.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Publisher p;
    ASSERT_EQ(runTool({"keys", "init", p.keys}).status, 0);
    ASSERT_EQ(p.publish("one").status, 0);
    const std::string before = readFile(p.site / "tuf/timestamp.json").value();
    const std::vector<std::string> listed = listDir(p.site / "tuf");
    Outcome outcome = runTool(c.run(p));
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    EXPECT_EQ(readFile(p.site / "tuf/timestamp.json"), before);
    EXPECT_EQ(listDir(p.site / "tuf"), listed);
  }
}

}  // namespace
}  // namespace tovin::test
