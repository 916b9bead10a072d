#include "json_text.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace tovin::tools {
namespace {

void appendEscape(std::string& out, uint32_t unit) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
  out += text;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::firstUtf8Char(text.substr(i));
    i += c.length ? c.length : 1;
    uint32_t cp = c.length ? c.value : text::kReplacement;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      appendEscape(out, cp);
    } else {
      // Beyond U+FFFF the character becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600,
      // which gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      appendEscape(out, 0xD800 + (cp >> 10));
      appendEscape(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  out += '"';
  return out;
}

}  // namespace tovin::tools
