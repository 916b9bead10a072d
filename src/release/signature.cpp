#include "release/signature.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <charconv>
#include <new>
#include <vector>

#include "base/hex.h"
#include "base/status_macros.h"
#include "release/manifest_decoder.h"

namespace tovin {
namespace {

constexpr std::string_view kHeaderV1 = "tovin manifest signature v1";
constexpr std::string_view kHeader = "tovin manifest signature v2";
constexpr std::string_view kFile = "file: ";
constexpr std::string_view kProduct = "product: ";
constexpr std::string_view kSequence = "sequence: ";
constexpr std::string_view kLength = "length: ";
constexpr std::string_view kSha256 = "sha256: ";
constexpr std::string_view kExpires = "expires: ";
constexpr std::string_view kSignature = "signature: ";
constexpr size_t kSignatureSize = 64;      // Ed25519
constexpr size_t kSignatureTextSize = 88;  // base64 of 64 bytes, "==" at the end
// How much of a digest a message shows: enough to tell two apart.
constexpr size_t kShownDigits = 16;

// The lines of a signature file in order; each must end in a newline.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  int number() const { return number_; }
  bool atEnd() const { return next_ == text_.size(); }
  // Where the line last returned begins.
  size_t lineStart() const { return start_; }
  // The next line without its newline, or why there is none.
  Result<std::string_view> next() {
    ++number_;
    if (atEnd()) return Error("it ends before its signature line");
    const size_t end = text_.find('\n', next_);
    if (end == std::string_view::npos) {
      return Error("it ends inside line " + std::to_string(number_));
    }
    start_ = next_;
    next_ = end + 1;
    return text_.substr(start_, end - start_);
  }

 private:
  std::string_view text_;
  size_t start_ = 0, next_ = 0;
  int number_ = 0;
};

Error badLine(int number, std::string_view what) {
  return Error("line " + std::to_string(number) + " " + std::string(what));
}

bool allOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A decimal number as the format writes it: no sign, no leading zero, at most 2^64 - 1.
std::optional<uint64_t> parseNumber(std::string_view text) {
  if (text.empty() || !allOf(text, kDigits) || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::time_t> parseUtcTime(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok =
        kShape[i] == 'd' ? kDigits.find(text[i]) != std::string_view::npos : text[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  auto number = [&](size_t at, size_t size) {
    int value = 0;
    std::from_chars(text.data() + at, text.data() + at + size, value);
    return value;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  const std::time_t time = ::timegm(&tm);
  // timegm carries a 31st of February into March; only a time that reads back as
  // written is one.
  if (utcTimeText(time) != text) return std::nullopt;
  return time;
}

namespace {

std::optional<std::string> decodeSignature(std::string_view text) {
  // The last character before "==" carries 2 bits of the last byte and 4 zero bits:
  // with them required zero, each signature has exactly one text.
  if (text.size() != kSignatureTextSize || !text.ends_with("==") ||
      !allOf(text.substr(0, text.size() - 2), kBase64) ||
      std::string_view("AQgw").find(text[text.size() - 3]) == std::string_view::npos) {
    return std::nullopt;
  }
  unsigned char bytes[kSignatureTextSize];
  const int size = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  // The block decoder counts the two padding characters as bytes.
  if (size != static_cast<int>(kSignatureSize + 2)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), kSignatureSize);
}

std::string shortDigest(std::string_view sha256) {
  return std::string(sha256.substr(0, kShownDigits)) + "...";
}

// Why a statement for `claim` is not one for what the launcher asked for, if it is not.
Status notForThis(const ManifestStatement& claim, const StatementRequirements& required) {
  // The first format names no file and no product: it is for any file, and for a
  // launcher that is for no product in particular.
  if (claim.version > 1 && claim.file != required.file) {
    return Error(ErrorKind::Signature, "signature is for " + claim.file + ", not " + required.file);
  }
  if (!required.product.empty() && claim.product != required.product) {
    if (claim.product.empty()) {
      return Error(ErrorKind::Signature,
                   "signature names no product; this launcher is for " + required.product);
    }
    return Error(ErrorKind::Signature,
                 "signature is for the product " + claim.product + ", not " + required.product);
  }
  return OkStatus();
}

}  // namespace

Result<size_t> ManifestDigest::read(char* buffer, size_t size) {
  Result<size_t> got = reader_(buffer, size);
  if (got.ok()) {
    sha256_.update(buffer, *got);
    length_ += *got;
  }
  return got;
}

Status ManifestDigest::readToEnd() {
  std::vector<char> buffer(kHashBlockSize);
  for (;;) {
    ASSIGN_OR_RETURN(size_t got, read(buffer.data(), buffer.size()));
    if (got == 0) return OkStatus();
    if (length_ > kMaxManifestBytes) {
      return Error(ErrorKind::Manifest, "the manifest is larger than " +
                                            std::to_string(kMaxManifestBytes >> 20) + " MiB");
    }
  }
}

std::string utcTimeText(std::time_t time) {
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

bool isStatementName(std::string_view name) {
  constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  return !name.empty() && name.size() <= 255 && allOf(name, kAllowed) && name != "." &&
         name != "..";
}

std::optional<uint64_t> parseSequence(std::string_view text) {
  return parseNumber(text);
}

std::string statementText(const ManifestStatement& statement) {
  if (statement.version == 1) {
    std::string text = std::string(kHeaderV1) + "\n";
    text += std::string(kLength) + std::to_string(statement.length) + "\n";
    text += std::string(kSha256) + statement.sha256 + "\n";
    if (statement.expires) text += std::string(kExpires) + utcTimeText(*statement.expires) + "\n";
    return text;
  }
  std::string text = std::string(kHeader) + "\n";
  text += std::string(kFile) + statement.file + "\n";
  if (!statement.product.empty()) text += std::string(kProduct) + statement.product + "\n";
  text += std::string(kSequence) + std::to_string(statement.sequence) + "\n";
  text += std::string(kLength) + std::to_string(statement.length) + "\n";
  text += std::string(kSha256) + statement.sha256 + "\n";
  if (statement.expires) text += std::string(kExpires) + utcTimeText(*statement.expires) + "\n";
  return text;
}

std::string signatureFileText(std::string_view statement, std::string_view signature) {
  std::string encoded(4 * ((signature.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(signature.data()),
                                   static_cast<int>(signature.size()));
  encoded.resize(static_cast<size_t>(size));
  return std::string(statement) + std::string(kSignature) + encoded + "\n";
}

namespace {

// A signature file read a line at a time, each field from the line it is on.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : lines_(text) {}

  // Moves on to the next line; fails when there is none.
  [[nodiscard]] Status advance() {
    ASSIGN_OR_RETURN(line_, lines_.next());
    return OkStatus();
  }
  std::string_view line() const { return line_; }
  // What follows `key` on this line, or nothing when the line holds another field.
  std::optional<std::string_view> field(std::string_view key) const {
    if (!line_.starts_with(key)) return std::nullopt;
    return line_.substr(key.size());
  }
  Error bad(std::string_view what) const { return badLine(lines_.number(), what); }
  const Lines& lines() const { return lines_; }

 private:
  Lines lines_;
  std::string_view line_;
};

// The first line: which format the statement is written in.
Status readHeader(FieldReader& reader, ManifestStatement& statement) {
  RETURN_IF_ERROR(reader.advance());
  if (reader.line() == kHeaderV1) {
    statement.version = 1;
  } else if (reader.line() != kHeader) {
    return reader.bad("is not \"" + std::string(kHeader) + "\" (or \"" + std::string(kHeaderV1) +
                      "\")");
  }
  return reader.advance();
}

// The fields that name the release, which the first format lacks: the file, its product
// when one is named, and the release's number.
Status readRelease(FieldReader& reader, ManifestStatement& statement) {
  if (statement.version == 1) return OkStatus();
  const std::string_view name = reader.field(kFile).value_or("");
  if (!isStatementName(name))
    return reader.bad("should be \"file: \" and the manifest's file name");
  statement.file = name;
  RETURN_IF_ERROR(reader.advance());
  if (std::optional<std::string_view> product = reader.field(kProduct)) {
    if (!isStatementName(*product)) {
      return reader.bad("should be \"product: \" and a name of letters, digits, '.', '_' or '-'");
    }
    statement.product = *product;
    RETURN_IF_ERROR(reader.advance());
  }
  const std::optional<std::string_view> number = reader.field(kSequence);
  const std::optional<uint64_t> sequence = number ? parseNumber(*number) : std::nullopt;
  if (!sequence) return reader.bad("should be \"sequence: \" and the release's number");
  statement.sequence = *sequence;
  return reader.advance();
}

// The manifest's size and digest.
Status readContent(FieldReader& reader, ManifestStatement& statement) {
  const std::optional<std::string_view> size = reader.field(kLength);
  const std::optional<uint64_t> length = size ? parseNumber(*size) : std::nullopt;
  if (!length) return reader.bad("should be \"length: \" and the manifest's size in bytes");
  statement.length = *length;
  RETURN_IF_ERROR(reader.advance());
  const std::string_view digest = reader.field(kSha256).value_or("");
  if (digest.size() != 64 || !text::isLowerHex(digest)) {
    return reader.bad("should be \"sha256: \" and 64 lowercase hexadecimal digits");
  }
  statement.sha256 = digest;
  return reader.advance();
}

// The expiry, when the statement has one.
Status readExpiry(FieldReader& reader, ManifestStatement& statement) {
  const std::optional<std::string_view> expires = reader.field(kExpires);
  if (!expires) return OkStatus();
  statement.expires = parseUtcTime(*expires);
  if (!statement.expires) {
    return reader.bad("should be \"expires: \" and a time such as 2027-01-31T12:00:00Z");
  }
  return reader.advance();
}

// The last line: the signature of everything before it.
Result<std::string> readSignature(const FieldReader& reader) {
  const std::optional<std::string_view> encoded = reader.field(kSignature);
  std::optional<std::string> signature = encoded ? decodeSignature(*encoded) : std::nullopt;
  if (!signature) return reader.bad("should be \"signature: \" and 64 bytes in base64");
  if (!reader.lines().atEnd()) return Error("text follows its signature line");
  return std::move(*signature);
}

}  // namespace

Result<SignatureFile> parseSignatureFile(std::string_view text) {
  if (text.empty()) return Error("the file is empty");
  FieldReader reader(text);
  SignatureFile file;
  for (Status (*read)(FieldReader&, ManifestStatement&) :
       {readHeader, readRelease, readContent, readExpiry}) {
    RETURN_IF_ERROR(read(reader, file.statement));
  }
  // Everything before this line is what was signed.
  file.statementText = text.substr(0, reader.lines().lineStart());
  ASSIGN_OR_RETURN(file.signature, readSignature(reader));
  return file;
}

Result<Ed25519Key> Ed25519Key::fromPublicPem(std::string_view pem) {
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  Ed25519Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key.get()) return Error("no PEM public key (\"-----BEGIN PUBLIC KEY-----\")");
  const int type = EVP_PKEY_base_id(key.get());
  if (type != EVP_PKEY_ED25519) {
    const char* name = OBJ_nid2sn(type);
    return Error(std::string("a public key of type ") + (name ? name : "unknown") +
                 ", not Ed25519");
  }
  return key;
}

Result<Ed25519Key> Ed25519Key::fromRaw(std::string_view bytes) {
  if (bytes.size() != kEd25519PublicKeyBytes) {
    return Error("an Ed25519 public key of " + std::to_string(bytes.size()) + " bytes, not " +
                 std::to_string(kEd25519PublicKeyBytes));
  }
  Ed25519Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size()));
  ERR_clear_error();
  if (!key.get()) return Error("not an Ed25519 public key");
  return key;
}

bool Ed25519Key::verifies(std::string_view message, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // Ed25519 hashes the message itself: no digest is named, and it takes the message whole.
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // A refused signature leaves an entry in the thread's OpenSSL error queue, where the
  // TLS code of the next request would find it.
  ERR_clear_error();
  return ok;
}

Result<std::vector<Ed25519Key>> loadPublicKeys(std::span<const std::string_view> pems) {
  std::vector<Ed25519Key> keys;
  for (size_t i = 0; i < pems.size(); ++i) {
    ASSIGN_OR_RETURN(Ed25519Key key, Ed25519Key::fromPublicPem(pems[i]),
                     "key " + std::to_string(i + 1));
    keys.push_back(std::move(key));
  }
  return keys;
}

Result<VerifiedStatement> verifyManifestSignature(const SignatureFile& file,
                                                  std::span<const Ed25519Key> keys, uint64_t length,
                                                  std::string_view sha256,
                                                  const StatementRequirements& required) {
  size_t signer = 0;
  while (signer < keys.size() && !keys[signer].verifies(file.statementText, file.signature)) {
    ++signer;
  }
  if (signer == keys.size()) {
    return Error(ErrorKind::Signature, "signature does not match any key this launcher trusts");
  }
  const ManifestStatement& claim = file.statement;
  RETURN_IF_ERROR(notForThis(claim, required));
  if (claim.length != length || claim.sha256 != sha256) {
    return Error(ErrorKind::Signature,
                 "signature does not match the manifest: signed " + std::to_string(claim.length) +
                     " bytes with SHA-256 " + shortDigest(claim.sha256) + ", received " +
                     std::to_string(length) + " bytes with SHA-256 " + shortDigest(sha256));
  }
  if (claim.expires && *claim.expires <= required.now) {
    return Error(ErrorKind::Signature, "signature expired on " + utcTimeText(*claim.expires));
  }
  // Last: an older release is refused only once it is otherwise genuine, so the message
  // says what the server really offers.
  if (claim.sequence < required.minSequence) {
    return Error(ErrorKind::Signature,
                 "signature is for release " + std::to_string(claim.sequence) +
                     ", older than release " + std::to_string(required.minSequence) +
                     " installed here");
  }
  return VerifiedStatement{signer, claim};
}

Result<VerifiedStatement> checkSignatureFile(std::string_view text,
                                             std::span<const Ed25519Key> keys, uint64_t length,
                                             std::string_view sha256,
                                             const StatementRequirements& required) {
  ASSIGN_OR_RETURN(SignatureFile file, parseSignatureFile(text), ErrorKind::Signature,
                   "malformed signature");
  return verifyManifestSignature(file, keys, length, sha256, required);
}

}  // namespace tovin
