// The JSON of release metadata: a bounded reader that builds a small tree, and the
// canonical form that signatures cover. The canonical form is the one python-securesystemslib
// and tuf-js write (encode_canonical, canonicalize): members sorted by name, no blanks, and
// in strings only '"' and '\' escaped, every other character written as itself in UTF-8.
// Names sort by their UTF-8 bytes (securesystemslib's order, by code point); tuf-js sorts by
// UTF-16 units, which differs only between names holding characters above U+FFFF and
// U+E000..U+FFFF, which no metadata's names hold.
//
// Only what the canonical form can write is read: integers (no fraction, no exponent) that
// fit in 64 bits, strings that are well-formed Unicode (no lone surrogate), and objects
// whose member names are unique. Anything else is refused rather than read in a way some
// other reader would not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovin {

// Beyond these a document is refused: real metadata nests 5 levels deep. Each value costs
// about 100 bytes of memory, so the count bounds what a document may hold in memory
// whatever its length.
inline constexpr size_t kMaxJsonDepth = 32;
inline constexpr size_t kMaxJsonValues = 200'000;

enum class JsonType : uint8_t { kNull, kBool, kInteger, kString, kArray, kObject };

struct JsonMember;

struct JsonValue {
  JsonType type = JsonType::kNull;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;                 // a string's characters, in UTF-8
  std::vector<JsonValue> items;     // an array's elements
  std::vector<JsonMember> members;  // an object's members, in the document's order

  // The member named `name` of an object, or nullptr.
  const JsonValue* find(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// One JSON value, with nothing but blanks around it. Errors say what is wrong and at
// which byte ("byte 12: ..."), of kind Signature: metadata that cannot be read cannot be
// trusted.
[[nodiscard]] Result<JsonValue> parseJson(std::string_view text);

// The canonical form of `value`.
std::string canonicalJson(const JsonValue& value);

}  // namespace tovin
