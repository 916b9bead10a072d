/*
 * Escapes text for messages, walking it one UTF-8 character at a time so that well-formed
 * multibyte characters are copied whole.
 */
#include "base/quote.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace text {

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = text::firstUtf8Char(text.substr(i)).length;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (n == 0 || c < 0x20 || c == 0x7f) {
      out += "\\x";
      text::appendHexByte(out, c);
      n = 1;
    } else {
      out.append(text.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  return out + "\"";
}

}  // namespace text
