// Hexadecimal digits: read in either case, written in the case a format asks for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

enum class HexCase { kLower, kUpper };

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` holds only the digits 0-9 and a-f (digests are written that way).
bool isLowerHex(std::string_view text);

// Two digits, the high one first.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);

// The bytes that hexadecimal digits of either case spell, two a byte, or nothing when
// `text` holds anything else or an odd number of digits.
std::optional<std::string> fromHex(std::string_view text);

// Two lowercase digits a byte.
std::string toHex(const unsigned char* bytes, size_t size);

}  // namespace text
