#include "manifest_sign.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <span>

#include "base/error.h"
#include "base/free_with.h"
#include "base/status_macros.h"
#include "base/unique_fd.h"
#include "command_status.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "net/http_client.h"
#include "release/manifest.h"
#include "release/signature.h"

namespace tovin::tools {
namespace {

// The live release's signed statement, and where it was read.
struct LiveStatement {
  ManifestStatement statement;
  std::string from;
};

// The signature of the live release of the site that `manifest` belongs to, when it is
// in SITE/releases/NAME/ (or SITE/current/, which leads there) and SITE/current leads to
// a signed release; none when any of that cannot be told.
std::optional<LiveStatement> siteLiveStatement(const std::string& manifest) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::absolute(manifest, ec).parent_path(), ec);
  if (ec || folder.parent_path().filename() != "releases") return std::nullopt;
  const fs::path current = folder.parent_path().parent_path() / "current";
  if (!fs::is_symlink(current, ec)) return std::nullopt;
  const std::string sig = (current / (manifestFile() + ".sig")).string();
  Result<std::string> text = readSmallFile(sig, kMaxSignatureBytes, "too large");
  if (!text.ok()) return std::nullopt;
  Result<SignatureFile> parsed = parseSignatureFile(*text);
  if (!parsed.ok()) return std::nullopt;
  return LiveStatement{parsed->statement, sig};
}

// The signature served at the update address `url`: none when the server has none (the
// live release is unsigned) or it would not parse; an error when the server could not be
// asked.
Result<std::optional<LiveStatement>> servedLiveStatement(const std::string& url) {
  const std::string sigUrl = url + manifestFile() + ".sig";
  HttpClient client;
  BoundedFetch how;
  how.limit = kMaxSignatureBytes;
  how.tooLarge = Error(sigUrl + " is larger than a signature");
  std::string body;
  Result<int> status = fetchBounded(client, sigUrl, how, body);
  if (!status.ok()) {
    return wrapError(ErrorKind::Network, "cannot read the live release's number from " + sigUrl,
                     status.error());
  }
  if (*status != 200) return std::optional<LiveStatement>();
  Result<SignatureFile> parsed = parseSignatureFile(body);
  if (!parsed.ok()) return std::optional<LiveStatement>();
  return std::optional<LiveStatement>(LiveStatement{parsed->statement, sigUrl});
}

// Fails when launchers that installed the live release would refuse `sequence` for a
// manifest with digest `sha256`: a lower number, or the same one for another manifest.
Status checkAboveLive(const std::optional<LiveStatement>& live, uint64_t sequence,
                      const std::string& sha256) {
  if (!live) return OkStatus();
  const uint64_t liveNumber = live->statement.sequence;
  const bool sameManifest = live->statement.sha256 == sha256;
  if (sequence > liveNumber || (sequence == liveNumber && sameManifest)) return OkStatus();
  return Error("--sequence " + std::to_string(sequence) + " is " +
               (sequence == liveNumber ? "the number of" : "below") + " the live release " +
               std::to_string(liveNumber) + " (" + live->from +
               "): launchers that installed it refuse a lower number, and the same one for "
               "another manifest; sign with --sequence " +
               std::to_string(liveNumber + 1) + " or higher");
}

constexpr const char* kPrivateKeyName = "private-key.pem";
constexpr const char* kPublicKeyName = "public-key.pem";
// A PEM key is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

struct ManifestBytes {
  uint64_t length = 0;
  std::string sha256;
};

// Length and digest of the whole manifest file, which must decode as the launcher
// decodes it. The launcher hashes the same bytes; its words for what fails.
Result<ManifestBytes> hashManifest(int fd, const std::string& path) {
  ManifestDigest digest(
      [&](char* buffer, size_t size) { return readSome(fd, buffer, size, path); });
  const std::string failed = "impossibile decodificare " + manifestFile();
  RETURN_IF_ERROR(
      decodeManifest([&](char* buffer, size_t size) { return digest.read(buffer, size); }), failed);
  RETURN_IF_ERROR(digest.readToEnd(), failed);
  ASSIGN_OR_RETURN(std::string sha256, digest.finishHex(), failed);
  return ManifestBytes{digest.length(), sha256};
}

// The manifest's bytes; a manifest that would not decode is told in the launcher's own
// words, as the launcher's error.
Result<ManifestBytes> manifestBytes(const std::string& path, Reporter& reporter) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path, errno);
  Result<ManifestBytes> bytes = hashManifest(fd.get(), path);
  if (!bytes.ok()) {
    reporter.launcherSays({bytes.error().message(), Problem::Manifest});
    return reportedFailure();
  }
  return bytes;
}

Result<std::string> readSignatureFile(const std::string& path) {
  Result<std::string> text = readSmallFile(
      path, kMaxSignatureBytes,
      "malformed signature: longer than " + std::to_string(kMaxSignatureBytes) + " bytes");
  if (!text.ok() && text.error().sysErrno() == ENOENT)
    return wrapError("no signature", text.error());
  return text;
}

// The signature file at `path` as a launcher with `keys` and `product` judges it.
Result<VerifiedStatement> judgeSignature(const std::string& path, std::span<const Ed25519Key> keys,
                                         const std::string& product, const ManifestBytes& bytes) {
  ASSIGN_OR_RETURN(std::string text, readSignatureFile(path));
  return checkSignatureFile(text, keys, bytes.length, bytes.sha256,
                            {manifestFile(), product, 0, std::time(nullptr)});
}

// The file's PEM text, once it has loaded as an Ed25519 public key.
Result<std::string> readPublicKey(const std::string& path) {
  ASSIGN_OR_RETURN(std::string pem,
                   readSmallFile(path, kMaxKeyFileBytes, path + " is too large for a key"));
  if (pem.find("PRIVATE KEY-----") != std::string::npos) {
    return Error(path + " is a private key; give the public key ('openssl pkey -in KEY -pubout')");
  }
  RETURN_IF_ERROR(Ed25519Key::fromPublicPem(pem), path);
  return pem;
}

// Refuses the passphrase prompt OpenSSL would otherwise put on the terminal.
int noPassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

Result<Ed25519Key> loadPrivateKey(const std::string& path) {
  ASSIGN_OR_RETURN(std::string pem,
                   readSmallFile(path, kMaxKeyFileBytes, path + " is too large for a key"));
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  bool asked = false;
  Ed25519Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, &asked));
  ERR_clear_error();
  if (asked) {
    return Error(path +
                 " is encrypted with a passphrase, which tovin-manifest does not ask "
                 "for; sign with an unencrypted copy ('openssl pkey -in KEY -out COPY')");
  }
  if (!key.get()) {
    return Error(path + " holds no PEM private key (\"-----BEGIN PRIVATE KEY-----\")");
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Error(path + " is not an Ed25519 key ('openssl genpkey -algorithm ed25519' makes one)");
  }
  return key;
}

Result<std::string> signWithKey(const Ed25519Key& key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  std::string signature(64, '\0');
  size_t size = signature.size();
  const bool ok =
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  if (!ok || size != signature.size()) return Error("OpenSSL could not sign with this key");
  return signature;
}

// (The portable build links OpenSSL 1.1.1, which has only this long way to a new key.)
EVP_PKEY* newEd25519Key() {
  std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return key;
}

namespace {

// What PEM_write_bio_* wrote into a memory BIO.
template <class Write>
std::string pemText(Write write) {
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw std::bad_alloc();
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::string privateKeyPem(const Ed25519Key& key) {
  return pemText([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string publicKeyPem(const Ed25519Key& key) {
  return pemText([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
}

// So that a release pipeline sees when to sign again.
std::string expiryText(const std::optional<std::time_t>& expires) {
  if (!expires) return "does not expire";
  const std::time_t left = *expires - std::time(nullptr);
  if (left < 0) return "expired on " + utcTimeText(*expires);
  const long days = static_cast<long>((left + 43200) / 86400);
  const long hours = static_cast<long>((left + 1800) / 3600);
  std::string in;
  if (left >= 86400) {
    in = std::to_string(days) + (days == 1 ? " day" : " days");
  } else if (hours >= 1) {
    in = std::to_string(hours) + (hours == 1 ? " hour" : " hours");
  } else {
    in = "less than an hour";
  }
  return "expires " + utcTimeText(*expires) + ", in " + in;
}

Status checkTimeLeft(const std::optional<std::time_t>& expires, unsigned minDays) {
  if (!expires) return OkStatus();
  if (*expires - std::time(nullptr) >= static_cast<std::time_t>(minDays) * 86400) {
    return OkStatus();
  }
  return Error("the signature " + expiryText(expires) + ", sooner than --min-days " +
               std::to_string(minDays) +
               ": sign the manifest again (tovin-manifest sign --expires)");
}

Status generateKeys(const std::string& dir, Reporter& reporter) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("mkdir", dir, errno);
  }
  const std::string privatePath = joinPath({dir, kPrivateKeyName});
  const std::string publicPath = joinPath({dir, kPublicKeyName});
  for (const std::string& path : {privatePath, publicPath}) {
    if (struct stat st; ::lstat(path.c_str(), &st) == 0) {
      return Error(path + " exists; keygen never replaces a key");
    }
  }
  Ed25519Key key(newEd25519Key());
  if (!key.get()) {
    ERR_clear_error();
    return Error("OpenSSL could not make an Ed25519 key");
  }
  const std::string privatePem = privateKeyPem(key);
  const std::string publicPem = publicKeyPem(key);
  RETURN_IF_ERROR(writeFileAtomically(privatePath, privatePem, false, 0600));
  if (Status written = writeFileAtomically(publicPath, publicPem, false); !written.ok()) {
    // Half a key pair is no use: take back the private key made a moment ago.
    ::unlink(privatePath.c_str());
    return written;
  }
  reporter.result(
      {"private key: " + privatePath + " (sign with it; keep it off the update server)"});
  reporter.result({"public key:  " + publicPath +
                   " (build the launcher with scripts/package --public-key " + publicPath + ")"});
  return reporter.flush();
}

Status signManifest(const SignOptions& options, Reporter& reporter) {
  ASSIGN_OR_RETURN(Ed25519Key key, loadPrivateKey(options.privateKey));
  ASSIGN_OR_RETURN(ManifestBytes bytes, manifestBytes(options.manifest, reporter));
  ManifestStatement statement;
  // The name the launcher asks for is the name of the file uploaded: a manifest signed
  // under another name is refused by launchers, not served as theirs.
  statement.file = lastElement(options.manifest);
  if (!isStatementName(statement.file)) {
    return Error("the manifest's file name " + statement.file +
                 " cannot be signed: name it as launchers request it (" + manifestFile() + ")");
  }
  std::optional<LiveStatement> live = siteLiveStatement(options.manifest);
  if (!live && !options.liveUrl.empty()) {
    Result<std::optional<LiveStatement>> served = servedLiveStatement(options.liveUrl);
    if (!served.ok()) return served.error();
    live = std::move(*served);
  }
  if (Status above = checkAboveLive(live, options.sequence, bytes.sha256); !above.ok()) {
    return above;
  }
  statement.product = options.product;
  statement.sequence = options.sequence;
  statement.length = bytes.length;
  statement.sha256 = bytes.sha256;
  if (options.expiresIn) {
    statement.expires = std::time(nullptr) + static_cast<std::time_t>(*options.expiresIn);
  }
  const std::string statementBytes = statementText(statement);
  ASSIGN_OR_RETURN(std::string signature, signWithKey(key, statementBytes));
  const std::string sigPath = options.manifest + ".sig";
  RETURN_IF_ERROR(writeFileAtomically(sigPath, signatureFileText(statementBytes, signature)));
  reporter.signedRelease({statement.sequence, statement.product, statement.expires, false});
  const std::string summary = statementSummary(statement);
  reporter.result({"signed " + options.manifest + " (" + std::to_string(statement.length) +
                   " bytes, SHA-256 " + statement.sha256 + ") in " + sigPath + "; " + summary});
  return reporter.flush();
}

Result<std::string> publicKeyOf(const std::string& privateKeyFile) {
  ASSIGN_OR_RETURN(Ed25519Key key, loadPrivateKey(privateKeyFile));
  return publicKeyPem(key);
}

Result<std::vector<std::string>> readPublicKeys(const std::vector<std::string>& files) {
  std::vector<std::string> pems;
  for (const std::string& file : files) {
    ASSIGN_OR_RETURN(std::string pem, readPublicKey(file));
    pems.push_back(std::move(pem));
  }
  return pems;
}

std::optional<uint64_t> sequenceOption(std::string_view text) {
  std::optional<uint64_t> sequence = parseSequence(text);
  if (!sequence || *sequence == 0) return std::nullopt;
  return sequence;
}

Result<uint64_t> signedSequence(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, readSignatureFile(path));
  ASSIGN_OR_RETURN(SignatureFile file, parseSignatureFile(text), "malformed signature " + path);
  return file.statement.sequence;
}

std::string statementSummary(const ManifestStatement& statement) {
  std::string text = "release " + std::to_string(statement.sequence);
  if (statement.version == 1) {
    text += " (the first format: no release number, file or product)";
  } else if (!statement.product.empty()) {
    text += " of " + statement.product;
  }
  return text + "; " + expiryText(statement.expires);
}

Status checkManifestSignature(const std::string& manifest, const std::vector<std::string>& keyFiles,
                              const std::string& product, bool quiet,
                              std::optional<unsigned> minDays, Reporter& reporter) {
  ASSIGN_OR_RETURN(std::vector<std::string> pems, readPublicKeys(keyFiles));
  const std::vector<std::string_view> views(pems.begin(), pems.end());
  ASSIGN_OR_RETURN(std::vector<Ed25519Key> keys, loadPublicKeys(views));
  // In the launcher's order: the manifest first, then its signature.
  ASSIGN_OR_RETURN(ManifestBytes bytes, manifestBytes(manifest, reporter));
  Result<VerifiedStatement> judged = judgeSignature(manifest + ".sig", keys, product, bytes);
  if (!judged.ok()) {
    reporter.launcherSays(
        {wrapError("impossibile verificare " + manifestFile(), judged.error()).message(),
         Problem::Signature});
    return reportedFailure();
  }
  reporter.signedRelease(
      {judged->statement.sequence, judged->statement.product, judged->statement.expires, true});
  if (minDays) {
    RETURN_IF_ERROR(checkTimeLeft(judged->statement.expires, *minDays), manifest + ".sig");
  }
  if (quiet) return OkStatus();
  const std::string summary = statementSummary(judged->statement);
  reporter.result({"signature: verifies with " + keyFiles[judged->signer] + "; " + summary});
  return reporter.flush();
}

}  // namespace tovin::tools
