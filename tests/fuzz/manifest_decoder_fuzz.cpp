// The manifest decoder must give the same answer whether a document arrives whole or in
// small pieces, and survive any bytes. The first input byte picks the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "release/manifest_decoder.h"

namespace {

tovin::Result<tovin::Manifest> decodeInPieces(std::string_view document, size_t piece) {
  tovin::ManifestDecoder decoder;
  for (size_t at = 0; at < document.size() && !decoder.complete(); at += piece) {
    auto fed = decoder.feed(document.substr(at, piece));
    if (!fed.ok()) return fed.error();
  }
  return decoder.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = decodeInPieces(document, document.size() + 1);
  const auto pieces = decodeInPieces(document, piece);
  const bool agree =
      whole.ok() == pieces.ok() &&
      (whole.ok() ? *whole == *pieces : whole.error().message() == pieces.error().message());
  if (!agree) {
    std::fprintf(stderr, "whole and %zu-byte pieces disagree: %s / %s\n", piece,
                 whole.ok() ? "ok" : whole.error().message().c_str(),
                 pieces.ok() ? "ok" : pieces.error().message().c_str());
    std::abort();
  }
  return 0;
}
