#include "net/trust_store.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/free_with.h"
#include "fs/file_io.h"
#include "fs/paths.h"

namespace tovin {
namespace {

const char* const kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const char* const kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// A system's whole bundle is well under a megabyte; a file far larger is none, and is not
// read into memory.
constexpr size_t kMaxTrustFileBytes = 64 << 20;

Result<std::string> readTrustFile(const std::string& path) {
  return readSmallFile(path, kMaxTrustFileBytes, path + " is too large for certificates");
}

// The store goes to the TLS layer as one text, and a single block it cannot read makes
// it refuse the whole text: every request would fail over one damaged file on disk. A
// readable one goes into `parsed` as well, when there is one.
bool readableCertificate(const std::string& block, X509_STORE* parsed) {
  if (block.size() > static_cast<size_t>(INT_MAX)) return false;
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert != nullptr && parsed != nullptr) X509_STORE_add_cert(parsed, cert);
  // Left in the queue, a failure would turn up in the words of a later TLS error.
  ERR_clear_error();
  X509_free(cert);
  return cert != nullptr;
}

// The readable PEM certificate blocks of `text`, each once.
void collectCertificates(const std::string& text, std::set<std::string>& seen, std::string& out,
                         X509_STORE* parsed) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    size_t end = text.find(kEnd, pos);
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    if (seen.insert(block).second && readableCertificate(block, parsed)) out += block + "\n";
  }
}

}  // namespace

TrustStoreSources TrustStoreSources::fromEnvironment() {
  TrustStoreSources s;
  s.files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  s.dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') s.files = {f};
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    s.dirs.clear();
    std::string_view list = d;
    for (size_t colon; (colon = list.find(':')) != std::string_view::npos;
         list.remove_prefix(colon + 1)) {
      s.dirs.emplace_back(list.substr(0, colon));
    }
    s.dirs.emplace_back(list);
  }
  return s;
}

// The first readable bundle file, then every file of the certificate folders. Links within
// a folder (the hash names) would only repeat their targets, so they are passed over.
std::string loadTrustStore(const TrustStoreSources& sources, X509_STORE* parsed) {
  std::set<std::string> seen;
  std::string pem;
  for (const std::string& file : sources.files) {
    if (Result<std::string> text = readTrustFile(file); text.ok()) {
      collectCertificates(*text, seen, pem, parsed);
      break;
    }
  }
  for (const std::string& dir : sources.dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = joinPath({dir, name});
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0 && std::memchr(target, '/', static_cast<size_t>(n)) == nullptr) continue;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (Result<std::string> text = readTrustFile(path); text.ok()) {
        collectCertificates(*text, seen, pem, parsed);
      }
    }
  }
  return pem;
}

}  // namespace tovin
