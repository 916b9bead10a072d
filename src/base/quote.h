// Any text shown safely inside a message.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Text in double quotes with '"', '\\', control bytes and bytes that are not UTF-8
// escaped, so that a message shows any URL or name safely.
std::string quoteText(std::string_view text);

}  // namespace text
