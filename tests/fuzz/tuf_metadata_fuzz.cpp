// Release metadata as a launcher reads it, on any bytes: each role's decoder, and for
// what decodes, its canonical form read back to the very same form (one document has one
// signed text), and a root checked against its own keys.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "release/tuf_json.h"
#include "release/tuf_metadata.h"
#include "release/tuf_verify.h"

namespace {

void checkCanonical(const std::string& canonical) {
  // The canonical form writes a control character raw, as the signers do, and JSON takes
  // one back only escaped: such a text is signed and checked, never read again.
  for (const char c : canonical) {
    if (static_cast<unsigned char>(c) < 0x20) return;
  }
  auto again = tovin::parseJson(canonical);
  if (!again.ok() || tovin::canonicalJson(*again) != canonical) {
    std::fprintf(stderr, "a canonical form does not read back as itself\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = tovin::parseJson(text);
  if (json.ok()) checkCanonical(tovin::canonicalJson(*json));
  auto root = tovin::decodeTufRoot(text);
  if (root.ok()) {
    checkCanonical(root->signedBytes);
    // Signed by its own keys is possible for a real root; verifying must just not fail
    // in any other way than a refusal.
    (void)tovin::verifyTufThreshold(*root, root->role, tovin::TufRole::kRoot);
  }
  if (auto t = tovin::decodeTufTimestamp(text); t.ok()) checkCanonical(t->signedBytes);
  if (auto s = tovin::decodeTufSnapshot(text); s.ok()) checkCanonical(s->signedBytes);
  if (auto t = tovin::decodeTufTargets(text); t.ok()) checkCanonical(t->signedBytes);
  return 0;
}
