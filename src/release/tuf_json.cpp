/*
 * Parses release JSON into a JsonValue tree and writes a tree back in canonical form. parseJson
 * runs one Parser over the whole text: parseValue looks at the next byte and hands off to the
 * array, object, string or integer reader or to a literal, all moving the one cursor at_ and
 * counting values in values_ against kMaxJsonValues. Every refusal comes from fail, which adds the
 * cursor's byte offset. canonicalJson walks a tree with appendCanonical, sorting each object's
 * members by name.
 */
#include "release/tuf_json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/hex.h"
#include "base/utf8.h"

namespace tovin {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Recursive descent, bounded by kMaxJsonDepth: no document reaches deeper into the stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Blanks are skipped on both sides of the one value. Anything left after it is refused, so "1 2"
  // fails at byte 2 instead of reading as 1.
  Result<JsonValue> document() {
    JsonValue value;
    skipBlanks();
    if (Status s = parseValue(value, 0); !s.ok()) return s.error();
    skipBlanks();
    if (at_ != text_.size()) return fail("more after the document's end");
    return value;
  }

 private:
  // The offset is where the cursor stood when reading stopped, as in "byte 12: expected ':'". The
  // kind is Signature, so metadata that cannot be read is treated like metadata that is refused.
  Error fail(std::string_view what) const {
    return Error(ErrorKind::Signature, "byte " + std::to_string(at_) + ": " + std::string(what));
  }
  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // substr stops at the text's end, so a word cut off there, such as "tru" at the end, compares
  // unequal and the cursor does not move.
  bool takeWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // The count rises before the type is known, so every element, member value and empty container
  // counts. Depth is checked only on entering a container: a scalar at depth kMaxJsonDepth is
  // read, but a container there is refused.
  Status parseValue(JsonValue& out, size_t depth) {
    if (++values_ > kMaxJsonValues) return fail("more values than metadata may hold");
    if (at_ == text_.size()) return fail("the document ends where a value should be");
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      if (depth == kMaxJsonDepth) return fail("nested deeper than metadata may be");
      return c == '{' ? parseObject(out, depth + 1) : parseArray(out, depth + 1);
    }
    if (c == '"') {
      out.type = JsonType::kString;
      return parseString(out.text);
    }
    if (c == '-' || isDigit(c)) return parseInteger(out);
    // c is the byte read before takeWord moved the cursor, so 't' tells true from false.
    if (takeWord("true") || takeWord("false")) {
      out.type = JsonType::kBool;
      out.boolean = c == 't';
      return OkStatus();
    }
    if (takeWord("null")) {
      out.type = JsonType::kNull;
      return OkStatus();
    }
    return fail("no JSON value begins here");
  }

  Status parseArray(JsonValue& out, size_t depth) {
    out.type = JsonType::kArray;
    // The opening bracket is taken here because parseValue only looked at it.
    ++at_;
    skipBlanks();
    if (take(']')) return OkStatus();
    for (;;) {
      skipBlanks();
      out.items.emplace_back();
      if (Status s = parseValue(out.items.back(), depth); !s.ok()) return s;
      skipBlanks();
      if (take(']')) return OkStatus();
      if (!take(',')) return fail("expected ',' or ']'");
    }
  }

  // Members stay in document order. Duplicate names are looked for only after the whole object is
  // read: the names are sorted and equal neighbours are searched for. For example
  // {"b":1,"a":2,"b":3} sorts to a, b, b and is refused.
  Status parseObject(JsonValue& out, size_t depth) {
    out.type = JsonType::kObject;
    ++at_;
    skipBlanks();
    if (!take('}')) {
      for (;;) {
        skipBlanks();
        if (at_ == text_.size() || text_[at_] != '"') return fail("expected a member name");
        JsonMember& member = out.members.emplace_back();
        if (Status s = parseString(member.name); !s.ok()) return s;
        skipBlanks();
        if (!take(':')) return fail("expected ':'");
        skipBlanks();
        if (Status s = parseValue(member.value, depth); !s.ok()) return s;
        skipBlanks();
        if (take('}')) break;
        if (!take(',')) return fail("expected ',' or '}'");
      }
    }
    // Readers differ on a name given twice (the first wins, or the last): refused, so the
    // document has one reading.
    std::vector<std::string_view> names;
    names.reserve(out.members.size());
    for (const JsonMember& m : out.members) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end()) {
      return fail("the member name \"" + text::cutMiddle(*twice, 20) + "\" is given twice");
    }
    return OkStatus();
  }

  // The grammar here is JSON's: an optional '-', then a lone '0' or digits that do not start with
  // 0, so "01" and "-" are refused. from_chars then reads the sign and digits into int64. Because
  // the digits are already checked, it can fail only on range: 9223372036854775808 is refused,
  // while -9223372036854775808 fits.
  Status parseInteger(JsonValue& out) {
    const size_t start = at_;
    take('-');
    if (take('0')) {
      if (at_ < text_.size() && isDigit(text_[at_])) return fail("a number with a leading zero");
    } else {
      if (at_ == text_.size() || !isDigit(text_[at_])) return fail("a '-' without digits");
      while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      return fail("a number that is not an integer");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    auto [end, ec] = std::from_chars(first, last, out.integer);
    if (ec != std::errc() || end != last) return fail("an integer beyond 64 bits");
    out.type = JsonType::kInteger;
    return OkStatus();
  }

  // at_ never passes the text's size, so the subtraction cannot wrap. The value is built four bits
  // at a time, so "00e9" gives 0xE9.
  Result<uint32_t> hex4() {
    if (text_.size() - at_ < 4) return fail("a cut \\u escape");
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int digit = text::hexDigitValue(text_[at_ + k]);
      if (digit < 0) return fail("a \\u escape without 4 hexadecimal digits");
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    at_ += 4;
    return value;
  }

  // The cursor starts on the opening quote. A byte of 0x80 or above starts a character that
  // firstUtf8Char must accept whole, and that character is copied unchanged. Other bytes below
  // 0x20 are refused, and escapes are decoded to their characters.
  Status parseString(std::string& out) {
    ++at_;
    for (;;) {
      if (at_ == text_.size()) return fail("the document ends inside a string");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return OkStatus();
      }
      if (c < 0x20) return fail("a control character inside a string");
      if (c >= 0x80) {
        const text::Utf8Char ch = text::firstUtf8Char(text_.substr(at_));
        if (ch.length == 0) return fail("a string that is not UTF-8");
        out.append(text_.substr(at_, ch.length));
        at_ += ch.length;
        continue;
      }
      ++at_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ == text_.size()) return fail("the document ends inside a string");
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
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
        case 'u': {
          Result<uint32_t> unit = hex4();
          if (!unit.ok()) return unit.error();
          char32_t value = *unit;
          if (value >= 0xDC00 && value <= 0xDFFF) return fail("a lone UTF-16 surrogate");
          if (value >= 0xD800 && value <= 0xDBFF) {
            if (!takeWord("\\u")) return fail("a lone UTF-16 surrogate");
            Result<uint32_t> low = hex4();
            if (!low.ok()) return low.error();
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("a lone UTF-16 surrogate");
            value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
          }
          text::appendUtf8(out, value);
          break;
        }
        default:
          return fail("an unknown escape in a string");
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  size_t values_ = 0;
};

// Only quote and backslash are escaped. A newline decoded from "\n" is written as the raw byte, so
// reading and writing the same text may give different bytes.
void appendCanonicalString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Integers are written by to_string with no padding or plus sign. Objects are sorted through
// pointers, so the tree itself is left in document order.
void appendCanonical(std::string& out, const JsonValue& value) {
  switch (value.type) {
    case JsonType::kNull:
      out += "null";
      return;
    case JsonType::kBool:
      out += value.boolean ? "true" : "false";
      return;
    case JsonType::kInteger:
      out += std::to_string(value.integer);
      return;
    case JsonType::kString:
      appendCanonicalString(out, value.text);
      return;
    case JsonType::kArray:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        appendCanonical(out, value.items[i]);
      }
      out += ']';
      return;
    case JsonType::kObject: {
      std::vector<const JsonMember*> sorted;
      sorted.reserve(value.members.size());
      for (const JsonMember& m : value.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(),
                [](const JsonMember* a, const JsonMember* b) { return a->name < b->name; });
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ',';
        appendCanonicalString(out, sorted[i]->name);
        out += ':';
        appendCanonical(out, sorted[i]->value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// This is a linear scan that returns the first match. The parser refuses duplicate names, so in a
// parsed tree that match is the only one.
const JsonValue* JsonValue::find(std::string_view name) const {
  for (const JsonMember& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// The Parser holds only a view of text. The tree it returns owns copies of every string, so text
// need only live for the duration of this call.
Result<JsonValue> parseJson(std::string_view text) {
  return Parser(text).document();
}

std::string canonicalJson(const JsonValue& value) {
  std::string out;
  appendCanonical(out, value);
  return out;
}

}  // namespace tovin
