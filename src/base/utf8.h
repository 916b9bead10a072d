// UTF-8 as Unicode defines it well formed: no overlong forms, no UTF-16 surrogates, nothing
// beyond U+10FFFF. Where text is not well formed, each byte that does not begin a
// well-formed sequence stands for one U+FFFD, so a cut or bad sequence of n bytes becomes
// n replacement characters (never fewer), whichever caller looks at it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Utf8Char {
  char32_t value = 0;
  size_t length = 0;  // 0: `bytes` does not begin with a well-formed sequence
};

// The character that `bytes` begins with. Inline: decoders call it for every non-ASCII
// character of large texts.
constexpr Utf8Char firstUtf8Char(std::string_view bytes) {
  if (bytes.empty()) return {};
  auto at = [&](size_t k) -> char32_t {
    return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
  };
  auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  const char32_t lead = at(0);
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!cont(1)) return {};
    return {(lead & 0x1F) << 6 | (at(1) & 0x3F), 2};
  }
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  if (lead >= 0xE0 && lead <= 0xEF) {
    const char32_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const char32_t high = lead == 0xED ? 0x9F : 0xBF;
    if (at(1) < low || at(1) > high || !cont(2)) return {};
    return {(lead & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const char32_t low = lead == 0xF0 ? 0x90 : 0x80;
    const char32_t high = lead == 0xF4 ? 0x8F : 0xBF;
    if (at(1) < low || at(1) > high || !cont(2) || !cont(3)) return {};
    return {(lead & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F), 4};
  }
  return {};
}

constexpr bool isSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

std::u32string decodeUtf8(std::string_view bytes);

// Whether all of `bytes` is well-formed UTF-8.
bool isUtf8(std::string_view bytes);

// A surrogate or a value past U+10FFFF, which UTF-8 cannot carry, is written as U+FFFD.
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view chars);

// `bytes` unchanged when it holds at most 2 × `keep` characters (counted as decodeUtf8
// counts them); otherwise its first `keep` characters and its last `keep`, joined by an
// ellipsis (U+2026). Cut only between characters, so each end keeps the characters it had
// (a bad byte stays one bad byte). Costs what it keeps, not what `bytes` holds.
std::string cutMiddle(std::string_view bytes, size_t keep);

}  // namespace text
