#include "base/utf8.h"

namespace text {
namespace {

bool isContinuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

// Where the character that ends at `end` (where one begins, or the end) begins. A byte
// that is not a continuation byte always begins a character, as well-formed sequences go
// on with continuation bytes only; so the nearest one before `end` begins either the
// character that ends there or a bad sequence, after which each byte stands alone.
size_t previousCharacter(std::string_view bytes, size_t end) {
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    if (isContinuation(bytes[end - back])) continue;
    return firstUtf8Char(bytes.substr(end - back)).length == back ? end - back : end - 1;
  }
  return end - 1;
}

}  // namespace

std::u32string decodeUtf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Char c = firstUtf8Char(bytes.substr(i));
    out.push_back(c.length ? c.value : kReplacement);
    i += c.length ? c.length : 1;
  }
  return out;
}

bool isUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = firstUtf8Char(bytes.substr(i)).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || isSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encodeUtf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) appendUtf8(out, c);
  return out;
}

std::string cutMiddle(std::string_view bytes, size_t keep) {
  size_t headEnd = 0, at = 0;
  for (size_t count = 0; count < 2 * keep; ++count) {
    if (at == bytes.size()) return std::string(bytes);
    if (count == keep) headEnd = at;
    const size_t n = firstUtf8Char(bytes.substr(at)).length;
    at += n ? n : 1;
  }
  if (at == bytes.size()) return std::string(bytes);
  size_t tailStart = bytes.size();
  for (size_t count = 0; count < keep; ++count) tailStart = previousCharacter(bytes, tailStart);
  std::string out(bytes.substr(0, headEnd));
  out += "\u2026";
  out.append(bytes.substr(tailStart));
  return out;
}

}  // namespace text
