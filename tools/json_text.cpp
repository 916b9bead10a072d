#include "json_text.h"

#include <cstdint>
#include <cstdio>

namespace tovin::tools {
namespace {

// Decodes the well-formed UTF-8 sequence at text[i]; its length, or 0 when there is none.
size_t decodeUtf8(std::string_view text, size_t i, uint32_t& cp) {
  auto at = [&](size_t k) -> uint32_t {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  const uint32_t lead = at(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF && cont(i + 1)) {
    cp = (lead & 0x1F) << 6 | (at(i + 1) & 0x3F);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF && cont(i + 1) && cont(i + 2)) {
    cp = (lead & 0x0F) << 12 | (at(i + 1) & 0x3F) << 6 | (at(i + 2) & 0x3F);
    // Overlong forms and UTF-16 surrogates are not characters.
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    cp = (lead & 0x07) << 18 | (at(i + 1) & 0x3F) << 12 | (at(i + 2) & 0x3F) << 6 |
         (at(i + 3) & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

void appendEscape(std::string& out, uint32_t unit) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
  out += text;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0xFFFD;
    size_t n = decodeUtf8(text, i, cp);
    i += n ? n : 1;
    if (!n) cp = 0xFFFD;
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
      cp -= 0x10000;
      appendEscape(out, 0xD800 + (cp >> 10));
      appendEscape(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  out += '"';
  return out;
}

bool isUtf8(std::string_view text) {
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decodeUtf8(text, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

}  // namespace tovin::tools
