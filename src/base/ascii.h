// Letter case of ASCII only, the same in every locale: protocol words, host names and
// digests are ASCII, and the bytes of other characters must pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace text {

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string toLowerAscii(std::string_view s);

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace text
