/*
 * Converts between bytes and hexadecimal digit pairs, reading digits of either case through
 * hexDigitValue and writing lowercase unless asked otherwise.
 */
#include "base/hex.h"

namespace text {

bool isLowerHex(std::string_view text) {
  // Empty text counts as lower hex.
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

std::optional<std::string> fromHex(std::string_view text) {
  // Odd length is refused first, which also keeps text[i + 1] in range.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "Fe" gives 15 << 4 | 14, the byte 0xFE.
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string toHex(const unsigned char* bytes, size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) appendHexByte(out, bytes[i]);
  return out;
}

}  // namespace text
