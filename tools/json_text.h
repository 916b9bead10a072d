// JSON string literals written in ASCII only, so that every byte of a manifest line
// survives any transport or terminal unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tovin::tools {

// `text` (UTF-8) as a JSON string in double quotes: '"', '\\' and control characters
// escaped, every non-ASCII character as \uXXXX (a surrogate pair beyond U+FFFF). Bytes
// that are not well-formed UTF-8 become \ufffd.
std::string jsonQuoted(std::string_view text);

}  // namespace tovin::tools
