#include "release/manifest_decoder.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/status_macros.h"
#include "base/utf8.h"
#include "release/manifest.h"

namespace tovin {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

// A name longer than this (in raw bytes, escapes included) cannot spell "path" or
// "hash", so it is not collected.
constexpr size_t kLongestMatchableName = 4 * 6;

enum class State : uint8_t {
  kDocument,      // nothing but blanks so far
  kValue,         // after ',' in an array, or after ':'
  kValueOrClose,  // just after '['
  kNameOrClose,   // just after '{'
  kName,          // after ',' in an object
  kColon,         // after a member name
  kAfterValue,    // after a value inside an array or object
  kString,
  kNumber,
  kLiteral,
  kDone,
};

enum class Field : uint8_t { kNone, kPath, kHash };

enum class Kind : uint8_t { kArray, kObject, kString, kNumber, kTrue, kFalse, kNull };

enum class NumberPart : uint8_t { kMinus, kZero, kInt, kDot, kFrac, kE, kExpSign, kExp };

enum class Escape : uint8_t { kNone, kBackslash, kHex };

// What a value stands for, decided from where it begins.
enum class Role : uint8_t { kManifest, kEntry, kField, kIgnored };

constexpr std::array<bool, 256> makeStringStops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}
constexpr std::array<bool, 256> kStringStops = makeStringStops();

bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

std::string describeByte(unsigned char c) {
  char text[16];
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", c);
  }
  return text;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
    case Kind::kString:
      return "a string";
    case Kind::kNumber:
      return "a number";
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kNull:
      return "null";
  }
  return "a value";
}

// The text of a string whose raw bytes (between the quotes) the scanner has already
// checked: every escape is complete. Escapes are undone, a \u pair that forms a UTF-16
// surrogate pair gives one character, a lone surrogate U+FFFD, and each byte that does
// not begin a well-formed UTF-8 sequence U+FFFD.
std::string decodeText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto hex4 = [&](size_t k) {
    uint32_t value = 0;
    for (size_t j = 0; j < 4; ++j) value = value << 4 | text::hexDigitValue(raw[k + j]);
    return value;
  };
  size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      const char e = raw[i + 1];
      if (e != 'u') {
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            out += e;
            break;  // '"', '\\', '/'
        }
        i += 2;
        continue;
      }
      uint32_t cp = hex4(i + 2);
      i += 6;
      if (cp >= 0xD800 && cp < 0xE000) {
        const bool pairFollows =
            cp < 0xDC00 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u';
        const uint32_t low = pairFollows ? hex4(i + 2) : 0;
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          cp = text::kReplacement;
        }
      }
      text::appendUtf8(out, cp);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = text::firstUtf8Char(raw.substr(i)).length) {
      out.append(raw.substr(i, n));
      i += n;
    } else {
      text::appendUtf8(out, text::kReplacement);
      ++i;
    }
  }
  return out;
}

// Unicode simple case folding (CaseFolding.txt, status C and S) of `cp` when it folds
// to an ASCII character, else -1. Besides the ASCII capitals only two characters fold
// into ASCII: U+017F LATIN SMALL LETTER LONG S to 's' and U+212A KELVIN SIGN to 'k'.
int foldToAscii(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<int>(cp - 'A' + 'a');
  if (cp < 0x80) return static_cast<int>(cp);
  if (cp == 0x017F) return 's';
  if (cp == 0x212A) return 'k';
  return -1;
}

// Whether the decoded `name` equals the lower-case ASCII `field` under simple case
// folding.
bool equalFolded(std::string_view name, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= name.size()) return false;
    const text::Utf8Char c = text::firstUtf8Char(name.substr(i));
    if (c.length == 0 || foldToAscii(c.value) != want) return false;
    i += c.length;
  }
  return i == name.size();
}

Field matchField(std::string_view name) {
  if (name == "path") return Field::kPath;
  if (name == "hash") return Field::kHash;
  if (equalFolded(name, "path")) return Field::kPath;
  if (equalFolded(name, "hash")) return Field::kHash;
  return Field::kNone;
}

const char* fieldName(Field field) {
  return field == Field::kPath ? "\"path\"" : "\"hash\"";
}

}  // namespace

class ManifestDecoder::Impl {
 public:
  Result<size_t> feed(std::string_view bytes);
  bool complete() const { return state_ == State::kDone; }
  Result<Manifest> finish();

 private:
  using Byte = unsigned char;

  uint64_t offsetOf(const Byte* p) const { return chunkOffset_ + (p - chunk_); }
  void syntaxError(const Byte* p, const std::string& what);

  const Byte* skipBlanks(const Byte* p, const Byte* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
  }

  const Byte* value(const Byte* p, const Byte* end);
  const Byte* name(const Byte* p, const Byte* end);
  const Byte* colon(const Byte* p, const Byte* end);
  const Byte* afterValue(const Byte* p, const Byte* end);
  const Byte* string(const Byte* p, const Byte* end);
  // A run of a string's bytes up to its closing quote (not taken) or through the
  // backslash that begins an escape.
  const Byte* plainRun(const Byte* p, const Byte* end);
  // One byte of an escape: the letter after the backslash, or one of the four
  // hexadecimal digits of a Unicode escape.
  const Byte* escaped(const Byte* p);
  // Adds the string's bytes from `from` to `to` to the text collected, if it is wanted.
  void keep(const Byte* from, const Byte* to);
  const Byte* number(const Byte* p, const Byte* end);
  const Byte* literal(const Byte* p, const Byte* end);

  Role role() const;
  // Gives a value that begins at `p` its meaning; false after an error.
  bool begin(Kind kind, const Byte* p);
  void open(bool object);
  void close();
  void valueDone() { state_ = stack_.empty() ? State::kDone : State::kAfterValue; }
  void stringDone();
  bool numberCanEnd() const {
    return number_ == NumberPart::kZero || number_ == NumberPart::kInt ||
           number_ == NumberPart::kFrac || number_ == NumberPart::kExp;
  }

  State state_ = State::kDocument;
  const Byte* chunk_ = nullptr;
  uint64_t chunkOffset_ = 0;
  std::optional<Error> error_;     // a syntax error or a limit: decoding has stopped
  std::optional<Error> mismatch_;  // the first value of a wrong type

  // Containers from the outside in; true for an object. One bit a level keeps deep
  // nesting cheap.
  std::vector<bool> stack_;
  // How many outer levels carry meaning: 1 inside the manifest's array, 2 inside an
  // entry. Deeper levels, and values under a mismatch, are only checked for syntax.
  size_t meaningful_ = 0;
  Field field_ = Field::kNone;  // the member whose value comes next, at level 2

  // The string being scanned.
  enum class Collect : uint8_t { kNothing, kName, kValue } collect_ = Collect::kNothing;
  bool stringIsName_ = false;
  bool needsDecoding_ = false;
  Escape escape_ = Escape::kNone;
  int hexLeft_ = 0;
  std::string name_;  // raw bytes of a member name that may be "path" or "hash"
  std::string text_;  // raw bytes of a "path" or "hash" value

  NumberPart number_ = NumberPart::kMinus;
  std::string_view literal_;
  size_t literalAt_ = 0;

  Manifest entries_;
};

void ManifestDecoder::Impl::syntaxError(const Byte* p, const std::string& what) {
  error_ = Error(ErrorKind::Manifest,
                 "syntax error at offset " + std::to_string(offsetOf(p)) + ": " + what);
}

Role ManifestDecoder::Impl::role() const {
  if (mismatch_) return Role::kIgnored;
  const size_t depth = stack_.size();
  if (depth == 0) return Role::kManifest;
  if (depth != meaningful_) return Role::kIgnored;
  if (depth == 1) return Role::kEntry;
  return field_ == Field::kNone ? Role::kIgnored : Role::kField;
}

bool ManifestDecoder::Impl::begin(Kind kind, const Byte* p) {
  auto mismatch = [&](const std::string& what) {
    mismatch_ =
        Error(ErrorKind::Manifest, "type mismatch at offset " + std::to_string(offsetOf(p)) + ": " +
                                       what + ", not " + kindName(kind));
    Manifest().swap(entries_);  // the manifest is refused: give its memory back now
  };
  switch (role()) {
    case Role::kManifest:
      if (kind != Kind::kArray && kind != Kind::kNull) mismatch("the manifest must be an array");
      break;
    case Role::kEntry:
      if (kind != Kind::kObject && kind != Kind::kNull) {
        mismatch("an element of the manifest must be an object");
        break;
      }
      if (entries_.size() >= kMaxManifestEntries) {
        error_ = Error(ErrorKind::Manifest, "the manifest has more than " +
                                                std::to_string(kMaxManifestEntries) + " entries");
        return false;
      }
      entries_.emplace_back();
      break;
    case Role::kField:
      if (kind == Kind::kString) {
        collect_ = Collect::kValue;
      } else if (kind != Kind::kNull) {
        mismatch(std::string("the member ") + fieldName(field_) + " must be a string");
      }
      break;
    case Role::kIgnored:
      break;
  }
  return true;
}

void ManifestDecoder::Impl::open(bool object) {
  const bool meaningful = !mismatch_ && stack_.size() == meaningful_ && meaningful_ < 2;
  stack_.push_back(object);
  if (meaningful) meaningful_ = stack_.size();
  field_ = Field::kNone;
  state_ = object ? State::kNameOrClose : State::kValueOrClose;
}

void ManifestDecoder::Impl::close() {
  stack_.pop_back();
  if (meaningful_ > stack_.size()) meaningful_ = stack_.size();
  valueDone();
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::value(const Byte* p, const Byte* end) {
  p = skipBlanks(p, end);
  if (p == end) return p;
  const Byte c = *p;
  switch (c) {
    case '[':
    case '{':
      if (!begin(c == '[' ? Kind::kArray : Kind::kObject, p)) return p;
      open(c == '{');
      return p + 1;
    case '"':
      if (!begin(Kind::kString, p)) return p;
      stringIsName_ = false;
      needsDecoding_ = false;
      escape_ = Escape::kNone;
      state_ = State::kString;
      return p + 1;
    case 't':
    case 'f':
    case 'n': {
      const Kind kind = c == 't' ? Kind::kTrue : c == 'f' ? Kind::kFalse : Kind::kNull;
      if (!begin(kind, p)) return p;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literalAt_ = 1;
      state_ = State::kLiteral;
      return p + 1;
    }
    case ']':
      if (state_ == State::kValueOrClose) {
        close();
        return p + 1;
      }
      break;
    default:
      if (c == '-' || isDigit(c)) {
        if (!begin(Kind::kNumber, p)) return p;
        number_ = c == '-' ? NumberPart::kMinus : c == '0' ? NumberPart::kZero : NumberPart::kInt;
        state_ = State::kNumber;
        return p + 1;
      }
      break;
  }
  syntaxError(p, "unexpected " + describeByte(c) + " where a value should begin");
  return p;
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::name(const Byte* p, const Byte* end) {
  p = skipBlanks(p, end);
  if (p == end) return p;
  if (*p == '}' && state_ == State::kNameOrClose) {
    close();
    return p + 1;
  }
  if (*p != '"') {
    syntaxError(p, "unexpected " + describeByte(*p) + " where a member name should begin");
    return p;
  }
  // Only names at the level of an entry's members can choose a field.
  const bool matters = !mismatch_ && stack_.size() == 2 && meaningful_ == 2;
  collect_ = matters ? Collect::kName : Collect::kNothing;
  field_ = Field::kNone;
  stringIsName_ = true;
  needsDecoding_ = false;
  escape_ = Escape::kNone;
  state_ = State::kString;
  return p + 1;
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::colon(const Byte* p, const Byte* end) {
  p = skipBlanks(p, end);
  if (p == end) return p;
  if (*p != ':') {
    syntaxError(p, "unexpected " + describeByte(*p) + " after a member name, expected ':'");
    return p;
  }
  state_ = State::kValue;
  return p + 1;
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::afterValue(const Byte* p,
                                                                     const Byte* end) {
  p = skipBlanks(p, end);
  if (p == end) return p;
  const bool inObject = stack_.back();
  if (*p == ',') {
    state_ = inObject ? State::kName : State::kValue;
    return p + 1;
  }
  const Byte closer = inObject ? '}' : ']';
  if (*p == closer) {
    close();
    return p + 1;
  }
  syntaxError(p, "unexpected " + describeByte(*p) +
                     (inObject ? " after an object member, expected ',' or '}'"
                               : " after an array element, expected ',' or ']'"));
  return p;
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::string(const Byte* p, const Byte* end) {
  while (p < end && !error_) {
    const Byte* from = p;
    p = escape_ == Escape::kNone ? plainRun(p, end) : escaped(p);
    keep(from, p);
    if (escape_ == Escape::kNone && p < end && *p == '"') {
      stringDone();
      return p + 1;
    }
  }
  return p;
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::plainRun(const Byte* p, const Byte* end) {
  Byte seen = 0;
  while (p < end && !kStringStops[*p]) seen |= *p++;
  if (seen & 0x80) needsDecoding_ = true;
  if (p == end || *p == '"') return p;
  if (*p != '\\') {
    syntaxError(p, "control character " + describeByte(*p) + " inside a string must be escaped");
    return p;
  }
  needsDecoding_ = true;
  escape_ = Escape::kBackslash;
  return p + 1;
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::escaped(const Byte* p) {
  if (escape_ == Escape::kHex) {
    if (text::hexDigitValue(static_cast<char>(*p)) < 0) {
      syntaxError(
          p, "unexpected " + describeByte(*p) + " in a \\u escape, expected a hexadecimal digit");
      return p;
    }
    if (--hexLeft_ == 0) escape_ = Escape::kNone;
    return p + 1;
  }
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      escape_ = Escape::kNone;
      break;
    case 'u':
      escape_ = Escape::kHex;
      hexLeft_ = 4;
      break;
    default:
      syntaxError(p, "invalid escape: a backslash followed by " + describeByte(*p));
      return p;
  }
  return p + 1;
}

void ManifestDecoder::Impl::keep(const Byte* from, const Byte* to) {
  if (collect_ == Collect::kNothing) return;
  std::string& into = collect_ == Collect::kName ? name_ : text_;
  into.append(reinterpret_cast<const char*>(from), to - from);
  if (collect_ == Collect::kName && name_.size() > kLongestMatchableName) {
    // Still scanned for syntax, but a name this long cannot choose a field.
    name_.clear();
    collect_ = Collect::kNothing;
  }
}

void ManifestDecoder::Impl::stringDone() {
  const Collect collected = collect_;
  collect_ = Collect::kNothing;
  if (stringIsName_) {
    if (collected == Collect::kName) {
      field_ = needsDecoding_ ? matchField(decodeText(name_)) : matchField(name_);
      name_.clear();
    }
    state_ = State::kColon;
    return;
  }
  if (collected == Collect::kValue) {
    FileEntry& entry = entries_.back();
    std::string& target = field_ == Field::kPath ? entry.Path : entry.Hash;
    if (needsDecoding_) {
      target = decodeText(text_);
    } else {
      target.swap(text_);  // the text's own buffer becomes the field's: no copy
    }
    text_.clear();
  }
  valueDone();
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::number(const Byte* p, const Byte* end) {
  while (p < end) {
    const Byte c = *p;
    switch (number_) {
      case NumberPart::kMinus:
        if (!isDigit(c)) {
          syntaxError(p, "unexpected " + describeByte(c) + " after '-', expected a digit");
          return p;
        }
        number_ = c == '0' ? NumberPart::kZero : NumberPart::kInt;
        break;
      case NumberPart::kDot:
      case NumberPart::kExpSign:
        if (!isDigit(c)) {
          syntaxError(p, "unexpected " + describeByte(c) + " in a number, expected a digit");
          return p;
        }
        number_ = number_ == NumberPart::kDot ? NumberPart::kFrac : NumberPart::kExp;
        break;
      case NumberPart::kE:
        if (c == '+' || c == '-') {
          number_ = NumberPart::kExpSign;
        } else if (isDigit(c)) {
          number_ = NumberPart::kExp;
        } else {
          syntaxError(p, "unexpected " + describeByte(c) + " in a number's exponent");
          return p;
        }
        break;
      case NumberPart::kInt:
      case NumberPart::kFrac:
      case NumberPart::kExp:
        if (isDigit(c)) break;
        [[fallthrough]];
      case NumberPart::kZero:
        if (c == '.' && (number_ == NumberPart::kZero || number_ == NumberPart::kInt)) {
          number_ = NumberPart::kDot;
        } else if ((c == 'e' || c == 'E') && number_ != NumberPart::kExp) {
          number_ = NumberPart::kE;
        } else {
          // The byte after a number belongs to what follows it.
          valueDone();
          return p;
        }
        break;
    }
    ++p;
  }
  return p;
}

const ManifestDecoder::Impl::Byte* ManifestDecoder::Impl::literal(const Byte* p, const Byte* end) {
  while (p < end && literalAt_ < literal_.size()) {
    if (*p != static_cast<Byte>(literal_[literalAt_])) {
      syntaxError(p, "unexpected " + describeByte(*p) + " in the literal " + std::string(literal_));
      return p;
    }
    ++literalAt_;
    ++p;
  }
  if (literalAt_ == literal_.size()) valueDone();
  return p;
}

Result<size_t> ManifestDecoder::Impl::feed(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const Byte*>(bytes.data());
  const Byte* p = begin;
  const uint64_t room = kMaxManifestBytes - chunkOffset_;
  const Byte* end = begin + (bytes.size() > room ? room : bytes.size());
  chunk_ = begin;
  while (p < end && state_ != State::kDone && !error_) {
    switch (state_) {
      case State::kDocument:
      case State::kValue:
      case State::kValueOrClose:
        p = value(p, end);
        break;
      case State::kNameOrClose:
      case State::kName:
        p = name(p, end);
        break;
      case State::kColon:
        p = colon(p, end);
        break;
      case State::kAfterValue:
        p = afterValue(p, end);
        break;
      case State::kString:
        p = string(p, end);
        break;
      case State::kNumber:
        p = number(p, end);
        break;
      case State::kLiteral:
        p = literal(p, end);
        break;
      case State::kDone:
        break;
    }
  }
  if (error_) return *error_;
  const size_t used = p - begin;
  chunkOffset_ += used;
  if (state_ != State::kDone && used < bytes.size()) {
    error_ = Error(ErrorKind::Manifest, "the manifest is larger than " +
                                            std::to_string(kMaxManifestBytes >> 20) + " MiB");
    return *error_;
  }
  return used;
}

Result<Manifest> ManifestDecoder::Impl::finish() {
  if (error_) return *error_;
  if (state_ == State::kNumber && stack_.empty() && numberCanEnd()) valueDone();
  if (state_ == State::kDocument) return Error(ErrorKind::Manifest, "EOF");
  if (state_ != State::kDone) return Error(ErrorKind::Manifest, "unexpected EOF");
  if (mismatch_) return *mismatch_;
  return std::move(entries_);
}

ManifestDecoder::ManifestDecoder() : impl_(std::make_unique<Impl>()) {}
ManifestDecoder::~ManifestDecoder() = default;
Result<size_t> ManifestDecoder::feed(std::string_view bytes) {
  return impl_->feed(bytes);
}
bool ManifestDecoder::complete() const {
  return impl_->complete();
}
Result<Manifest> ManifestDecoder::finish() {
  return impl_->finish();
}

Result<Manifest> decodeManifest(const ByteReader& reader) {
  ManifestDecoder decoder;
  std::vector<char> buffer(kReadBlock);
  while (!decoder.complete()) {
    ASSIGN_OR_RETURN(size_t got, reader(buffer.data(), buffer.size()));
    if (got == 0) break;
    RETURN_IF_ERROR(decoder.feed(std::string_view(buffer.data(), got)));
  }
  return decoder.finish();
}

}  // namespace tovin
