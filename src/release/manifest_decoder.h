// The manifest's streaming decoder, fed bytes as they arrive. It reads exactly one JSON
// value and never looks past its end. Syntax errors stop it at once; a value of the
// wrong type is remembered and reported only once the whole document has been scanned,
// so that a later syntax error wins. Iterative throughout: no input depth reaches the
// call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "release/file_entry.h"

namespace tovin {

// Beyond these a manifest is refused rather than held in memory: a real installation
// lists far fewer files (100,000 entries are about 12 MB).
inline constexpr uint64_t kMaxManifestBytes = 256ull << 20;
inline constexpr size_t kMaxManifestEntries = 1'000'000;

class ManifestDecoder {
 public:
  ManifestDecoder();
  ~ManifestDecoder();
  ManifestDecoder(const ManifestDecoder&) = delete;
  ManifestDecoder& operator=(const ManifestDecoder&) = delete;

  // Consumes bytes up to the end of the document and returns how many it took: fewer
  // than `bytes.size()` only when the document ended inside them. An error is a syntax
  // error or a limit; after it the decoder must not be fed again.
  [[nodiscard]] Result<size_t> feed(std::string_view bytes);
  // True once the document's last byte has been consumed.
  bool complete() const;
  // Ends the input: the entries, or "EOF" (nothing but blanks), "unexpected EOF"
  // (input ended inside the document) or the first type mismatch.
  [[nodiscard]] Result<Manifest> finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovin
