// The URL rules on any text: a base and a reference (split at the first newline) are
// parsed, resolved, and written out in every form the client uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/quote.h"
#include "net/url.h"

namespace {

void writeOut(const tovin::Url& url) {
  (void)url.wireText();
  (void)url.displayText();
  (void)url.requestTarget();
  (void)url.hostname();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view baseText = input.substr(0, newline);
  const std::string_view refText =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  (void)text::quoteText(input);
  auto base = tovin::parseUrl(baseText);
  if (!base.ok()) return 0;
  writeOut(*base);
  auto ref = tovin::parseUrl(refText);
  if (!ref.ok()) return 0;
  writeOut(*ref);
  writeOut(tovin::resolveReference(*base, *ref));
  return 0;
}
