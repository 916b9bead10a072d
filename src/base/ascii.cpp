/*
 * Lowercases and compares strings byte by byte, using the header's ASCII-only mappings.
 */
#include "base/ascii.h"

#include <algorithm>

namespace text {

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

// Passing both ends makes unequal lengths compare false.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

}  // namespace text
