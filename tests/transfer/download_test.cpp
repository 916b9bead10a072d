// downloadFile against the tests' HTTPS server on loopback, and the start-up sweep of
// temporary files that a killed download left behind.
#include "transfer/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::body;
using test::fileMode;
using test::HttpsServer;
using test::listDir;
using test::makeContent;
using test::readFile;
using test::Route;
using test::sha256Hex;
using test::TempDir;
using test::writeFile;

// One server for every test of this process, its CA trusted before any client exists.
HttpsServer& server() {
  // Made on the first call and kept for the whole process; routes and requests are cleared per
  // test instead.
  static HttpsServer instance;
  // Being a static initializer, it runs only once; setenv overwrites any earlier value, so a
  // client that reads SSL_CERT_FILE trusts the server's CA.
  static const bool trusted = ::setenv("SSL_CERT_FILE", instance.caFile().c_str(), 1) == 0;
  (void)trusted;
  return instance;
}

// Casting to unsigned char keeps toupper defined for bytes above 127; used to show that a hash in
// capitals still matches.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sets the file-creation mask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A file laid down before a download: its bytes and its permission bits.
struct LocalFile {
  std::string content;
  mode_t mode;
};

class DownloadTest : public ::testing::Test {
 protected:
  // The server is shared by every test, so routes and requests left by the test before are
  // cleared.
  void SetUp() override {
    server().clearRoutes();
    server().clearRequests();
  }

  // The server as a launcher built for it reaches it, through this test's own client.
  UpdateServer updateServer() { return {client_, server().baseUrl()}; }

  // Serves `route` at `remote` and downloads it to `local` (relative to the install).
  Status download(const std::string& remote, const Route& route, const std::string& local,
                  const std::string& hash) {
    // Routes are keyed by the request target, hence the leading '/'.
    server().setRoute("/" + remote, route);
    return downloadFile(updateServer(), at(local), remote, hash);
  }

  // For example, at("dbc/a.dbc") is this test's folder followed by "/dbc/a.dbc".
  std::string at(const std::string& relative) const { return dir_.path() + "/" + relative; }

  TempDir dir_;
  HttpClient client_;
};

TEST_F(DownloadTest, VerifiedContentReplacesTheFile) {
  // The large body is 5 MiB and 7 bytes, an odd length that no power of two divides.
  const std::string small = makeContent(1000), large = makeContent(5 * 1024 * 1024 + 7);
  Route gzipped = body(large);
  gzipped.gzipAs = "gzip";
  Route chunked = body(small);
  chunked.chunked = true;
  struct Case {
    const char* name;
    Route route;
    std::string hash;
    std::optional<LocalFile> before;
    mode_t umask, expectedMode;
  };
  // A new file gets 0666 less the umask: 022 gives 0644 and 027 gives 0640. An existing file keeps
  // its bits, so 0444 stays read-only, except that 0000 gains owner read and becomes 0400.
  const Case kCases[] = {
      {"new file: 0666 less the umask", body(small), sha256Hex(small), std::nullopt, 022, 0644},
      {"new file, other umask", body(small), sha256Hex(small), std::nullopt, 027, 0640},
      {"existing 0755 file keeps its mode", body(small), sha256Hex(small), LocalFile{"old", 0755},
       022, 0755},
      {"existing 0600 file keeps its mode", body(small), sha256Hex(small), LocalFile{"old", 0600},
       002, 0600},
      {"existing 0444 file stays read-only", body(small), sha256Hex(small), LocalFile{"old", 0444},
       022, 0444},
      {"existing 0000 file gains owner read only", body(small), sha256Hex(small),
       LocalFile{"old", 0000}, 022, 0400},
      {"existing 0455 file keeps its mode", body(small), sha256Hex(small), LocalFile{"old", 0455},
       022, 0455},
      {"capital-letter Hash verifies", body(small), upper(sha256Hex(small)), LocalFile{"old", 0644},
       022, 0644},
      {"empty body installs an empty file", body(""), sha256Hex(""), LocalFile{"old", 0644}, 022,
       0644},
      {"many blocks, gzip on the wire, digest of the decoded bytes", gzipped, sha256Hex(large),
       LocalFile{"old", 0644}, 022, 0644},
      {"chunked body", chunked, sha256Hex(small), std::nullopt, 022, 0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedUmask mask(c.umask);
    TempDir dir;
    const std::string local = dir.path() + "/Tovin/dbc/a.dbc";
    if (c.before) writeFile(local, c.before->content, c.before->mode);
    server().setRoute("/dbc/a.dbc", c.route);

    // Each case has a fresh TempDir, so in cases without a before-file the file is new.
    Status err = downloadFile(updateServer(), local, "dbc/a.dbc", c.hash);

    ASSERT_TRUE(err.ok()) << err.error().message();
    EXPECT_EQ(readFile(local), c.route.body);
    EXPECT_EQ(fileMode(local), c.expectedMode);
    // Only a.dbc remains: no temporary file is left beside it.
    EXPECT_EQ(listDir(dir.path() + "/Tovin/dbc"), std::vector<std::string>{"a.dbc"});
  }
}

TEST_F(DownloadTest, MissingFoldersAreCreatedWith0755LessTheUmask) {
  // 0755 less 027 is 0750 for each folder made; the file gets 0666 less 027, which is 0640.
  ScopedUmask mask(027);
  const std::string content = makeContent(10);
  // The remote and local paths differ; only the local one decides which folders are made.
  ASSERT_TRUE(download("linux/a/b/c.txt", body(content), "a/b/c.txt", sha256Hex(content)).ok());
  EXPECT_EQ(fileMode(at("a")), 0750u);
  EXPECT_EQ(fileMode(at("a/b")), 0750u);
  EXPECT_EQ(fileMode(at("a/b/c.txt")), 0640u);
}

// Every failure leaves the target exactly as it was and no temporary file behind.
TEST_F(DownloadTest, FailuresLeaveTheTargetAsItWas) {
  // A 300 KiB body; the cut route stops after its first 100 KiB.
  const std::string content = makeContent(300 * 1024, 2);
  const std::string hash = sha256Hex(content);
  auto withStatus = [&](int status) {
    Route r = body(content);
    r.status = status;
    return r;
  };
  Route cut = body(content);
  cut.cutAfter = 100 * 1024;
  struct Case {
    const char* name;
    Route route;
    std::string hash;
    std::string error;  // the whole message; empty where only the cause's kind is known
    ErrorKind kind;
  };
  // 204 and 206 are refused like the error statuses. An empty, short or blank-padded Hash fails as
  // a digest mismatch, though capital letters pass in the test above.
  const Case kCases[] = {
      {"404", withStatus(404), hash, "il server ha risposto con codice 404 per il file a.dbc",
       ErrorKind::ServerStatus},
      {"204", withStatus(204), hash, "il server ha risposto con codice 204 per il file a.dbc",
       ErrorKind::ServerStatus},
      {"206", withStatus(206), hash, "il server ha risposto con codice 206 per il file a.dbc",
       ErrorKind::ServerStatus},
      {"500", withStatus(500), hash, "il server ha risposto con codice 500 per il file a.dbc",
       ErrorKind::ServerStatus},
      {"wrong Hash", body(content), sha256Hex("other"),
       "il contenuto del file a.dbc non corrisponde al manifest", ErrorKind::Digest},
      {"empty Hash", body(content), "", "il contenuto del file a.dbc non corrisponde al manifest",
       ErrorKind::Digest},
      {"Hash one digit short", body(content), hash.substr(0, 63),
       "il contenuto del file a.dbc non corrisponde al manifest", ErrorKind::Digest},
      {"Hash with a trailing blank", body(content), hash + " ",
       "il contenuto del file a.dbc non corrisponde al manifest", ErrorKind::Digest},
      {"connection cut part-way through the body", cut, hash, "", ErrorKind::Network},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case runs once over an existing 0751 file, whose bytes and mode must survive, and once
    // with no file.
    for (bool existed : {true, false}) {
      SCOPED_TRACE(existed ? "over an existing file" : "no file before");
      TempDir dir;
      const std::string folder = dir.path() + "/Tovin/dbc", local = folder + "/a.dbc";
      if (existed) writeFile(local, "old copy", 0751);
      server().setRoute("/dbc/a.dbc", c.route);

      Status err = downloadFile(updateServer(), local, "dbc/a.dbc", c.hash);

      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.error().kind(), c.kind) << err.error().message();
      if (!c.error.empty()) {
        EXPECT_EQ(err.error().message(), c.error);
      } else {
        // A broken body must surface as the read's error, not as a digest mismatch.
        EXPECT_EQ(err.error().message().find("non corrisponde"), std::string::npos)
            << err.error().message();
      }
      // The folders of the first step stay, even when nothing else was written.
      EXPECT_EQ(listDir(folder),
                existed ? std::vector<std::string>{"a.dbc"} : std::vector<std::string>{});
      if (existed) {
        EXPECT_EQ(readFile(local), "old copy");
        EXPECT_EQ(fileMode(local), 0751u);
      }
    }
  }
}

TEST_F(DownloadTest, FolderAtTheTargetPathIsLeftAlone) {
  // A folder already holds the target's name; the download must fail at the rename with EISDIR and
  // leave that folder and its contents as they were, with no temporary file next to it.
  writeFile(at("dbc/a.dbc/inside"), "kept");
  const std::string content = makeContent(100);
  Status err = download("dbc/a.dbc", body(content), "dbc/a.dbc", sha256Hex(content));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message().find("rename"), std::string::npos) << err.error().message();
  EXPECT_EQ(err.error().sysErrno(), EISDIR);
  EXPECT_EQ(listDir(at("dbc")), std::vector<std::string>{"a.dbc"});
  EXPECT_EQ(listDir(at("dbc/a.dbc")), std::vector<std::string>{"inside"});
  EXPECT_EQ(readFile(at("dbc/a.dbc/inside")), "kept");
}

TEST_F(DownloadTest, FolderThatCannotBeCreatedFailsBeforeAnyRequest) {
  // A file stands where the folder dbc belongs, so mkdir fails with ENOTDIR before any request is
  // sent.
  writeFile(at("dbc"), "a file where the folder belongs");
  Status err = download("dbc/a.dbc", body("x"), "dbc/a.dbc", sha256Hex("x"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "mkdir " + at("dbc") + ": Not a directory");
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(readFile(at("dbc")), "a file where the folder belongs");
}

// A path that no URL can carry is refused as the request would refuse it, before anything
// is made for it: the system would take the path only up to a NUL and make the folder
// named by the part before it.
TEST_F(DownloadTest, APathNoUrlCanCarryCreatesNothing) {
  struct Case {
    const char* name;
    std::string remote;
  };
  // The lengths are given so the strings keep their NUL bytes instead of ending at them.
  const Case kCases[] = {
      {"NUL in a folder's name", std::string("dbc/a\0b/c.dbc", 13)},
      {"NUL in the file's name", std::string("dbc/c\0.dbc", 10)},
      {"control character", "dbc/a\x01/c.dbc"},
      {"broken escape", "dbc/%zz/c.dbc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    server().clearRequests();
    const std::string url = server().baseUrl() + c.remote;
    Status err =
        downloadFile(updateServer(), dir.path() + "/Tovin/" + c.remote, c.remote, sha256Hex("x"));
    ASSERT_FALSE(err.ok());
    // The message equals the client's own for that URL, so both refuse the path in the same words.
    EXPECT_EQ(err.error().message(), client_.get(url).error().message());
    // Nothing is made for the path, not even a folder.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
    EXPECT_TRUE(server().requests().empty());
  }
}

TEST_F(DownloadTest, RequestErrorIsTheClientsAndTheFolderStays) {
  // Nothing listens on this port, so the request fails to connect.
  const int port = test::unusedLoopbackPort();
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
  const std::string url = base + "dbc/a.dbc";
  Status err =
      downloadFile(UpdateServer{client_, base}, at("dbc/a.dbc"), "dbc/a.dbc", sha256Hex("x"));
  ASSERT_FALSE(err.ok());
  // rfind(prefix, 0) == 0 checks that the message begins with the client's 'Get "url": ' form.
  EXPECT_EQ(err.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << err.error().message();
  // The dbc folder is made before the request and stays there, empty.
  EXPECT_EQ(listDir(at("dbc")), std::vector<std::string>{});
}

TEST_F(DownloadTest, StatusErrorNamesTheLastElementOfTheUrl) {
  struct Case {
    const char* remote;
    const char* name;
  };
  // The name is the last nonempty element of the remote path, so "dbc/b.dbc/" names b.dbc.
  const Case kCases[] = {
      {"linux/dbc/a.dbc", "a.dbc"},
      {"tovin", "tovin"},
      {"dbc/b.dbc/", "b.dbc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.remote);
    Route r;
    r.status = 404;
    // The local name "x" differs from every expected name, so the message takes its name from the
    // remote path.
    Status err = download(c.remote, r, "x", sha256Hex(""));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message(),
              std::string("il server ha risposto con codice 404 per il file ") + c.name);
  }
}

// A small tmpfs stands in for a full disk. Needs the right to mount.
class DiskFullTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    mountPoint_ = at("mnt");
    std::filesystem::create_directory(mountPoint_);
    // A 256 KiB tmpfs, which the 1 MiB download below overfills; nosuid and nodev are set on it.
    if (::mount("tovin-test", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") !=
        0) {
      int err = errno;
      // Without the right to mount, the test is skipped, not failed; any other mount error fails
      // it.
      if (err == EPERM || err == EACCES) {
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here (" << std::strerror(err)
                     << "); the disk-full case was not run";
      }
      FAIL() << "mount tmpfs: " << std::strerror(err);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even if something still holds the mount open.
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  std::string mountPoint_;
  bool mounted_ = false;
};

TEST_F(DiskFullTest, WriteErrorIsReturnedAndTheOldCopyKept) {
  const std::string local = mountPoint_ + "/dbc/a.dbc";
  writeFile(local, "old copy", 0644);
  // 1 MiB, four times the size of the tmpfs.
  const std::string content = makeContent(1024 * 1024, 3);
  server().setRoute("/dbc/a.dbc", body(content));

  Status err = downloadFile(updateServer(), local, "dbc/a.dbc", sha256Hex(content));

  ASSERT_FALSE(err.ok());
  // The write error keeps its errno; the old copy stays and no temporary file is left.
  EXPECT_EQ(err.error().sysErrno(), ENOSPC) << err.error().message();
  EXPECT_NE(err.error().message().find("No space left on device"), std::string::npos);
  EXPECT_EQ(listDir(mountPoint_ + "/dbc"), std::vector<std::string>{"a.dbc"});
  EXPECT_EQ(readFile(local), "old copy");
}

TEST(RemoveStaleDownloads, RemovesOnlyUnlockedLeftoversInTheManifestsFolders) {
  TempDir dir;
  const std::string install = dir.path() + "/Tovin";
  // A leftover's name is ".tovin-download-" plus twelve letters or digits; the files below test
  // which near misses and which folders the sweep leaves alone.
  const std::string leftover = ".tovin-download-Ab3dEf6hIj9L";
  writeFile(install + "/dbc/a.dbc", "a");
  writeFile(install + "/dbc/" + leftover, "partial");
  writeFile(install + "/" + leftover, "partial, top folder");
  writeFile(install + "/unlisted/" + leftover, "partial, folder of no entry");
  // Eleven characters, thirteen, a '-' as the last one, and no leading dot: none of these names
  // match, so all four stay.
  writeFile(install + "/dbc/.tovin-download-Ab3dEf6hIj9", "one letter short");
  writeFile(install + "/dbc/.tovin-download-Ab3dEf6hIj9L0", "one letter long");
  writeFile(install + "/dbc/.tovin-download-Ab3dEf6hIj9-", "not a letter");
  writeFile(install + "/dbc/tovin-download-Ab3dEf6hIj9L", "no dot");
  // Kept because the manifest lists this exact path.
  writeFile(install + "/res/.tovin-download-LISTEDLISTED", "the manifest lists this one");
  writeFile(install + "/res/.tovin-download-HELDHELDHELD", "a running download's");
  // A directory and a symbolic link with leftover names are kept as well.
  std::filesystem::create_directories(install + "/res/.tovin-download-AFOLDERAFOLD");
  std::filesystem::create_symlink("../dbc/a.dbc", install + "/res/.tovin-download-ALINKALINKAL");
  // Held the way a running download holds it.
  int held = ::open((install + "/res/.tovin-download-HELDHELDHELD").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An exclusive flock, held the way a running download holds it, keeps the file from the sweep;
  // the lock is released only after the sweep.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The hashes play no part here. Leftovers go from dbc, res and the top folder, while unlisted/,
  // the folder of no entry, keeps its own.
  removeStaleDownloads({{"dbc/a.dbc", "h"},
                        {"linux/tovin", "h"},
                        {"res/x", "h"},
                        {"res/.tovin-download-LISTEDLISTED", "h"},
                        {"../outside", "h"}},
                       install);
  ::close(held);

  EXPECT_EQ(listDir(install + "/dbc"),
            (std::vector<std::string>{".tovin-download-Ab3dEf6hIj9", ".tovin-download-Ab3dEf6hIj9-",
                                      ".tovin-download-Ab3dEf6hIj9L0", "a.dbc",
                                      "tovin-download-Ab3dEf6hIj9L"}));
  EXPECT_EQ(listDir(install), (std::vector<std::string>{"dbc", "res", "unlisted"}));
  EXPECT_EQ(listDir(install + "/unlisted"), std::vector<std::string>{leftover});
  EXPECT_EQ(
      listDir(install + "/res"),
      (std::vector<std::string>{".tovin-download-AFOLDERAFOLD", ".tovin-download-ALINKALINKAL",
                                ".tovin-download-HELDHELDHELD", ".tovin-download-LISTEDLISTED"}));
}

}  // namespace
}  // namespace tovin
