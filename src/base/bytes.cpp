/*
 * Formats a byte count through snprintf into a fixed 32-byte buffer, choosing the unit from
 * ByteUnits.
 */
#include "base/bytes.h"

#include <cstdio>

namespace tovin {

std::string formatBytes(uint64_t bytes, ByteUnits units) {
  constexpr uint64_t kKibibyte = 1024, kMebibyte = 1024 * kKibibyte;
  char text[32];
  const double amount = static_cast<double>(bytes);
  switch (units) {
    case ByteUnits::kMebibytesBare:
      // Prints no unit suffix: 1572864 bytes gives "1.5".
      std::snprintf(text, sizeof text, "%.1f", amount / kMebibyte);
      break;
    case ByteUnits::kFittingUnit:
      // Each threshold is ten of the unit, so 5000 prints "5000 bytes" and 20480 prints "20.0
      // KiB".
      if (bytes < 10 * kKibibyte) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
      } else if (bytes < 10 * kMebibyte) {
        std::snprintf(text, sizeof text, "%.1f KiB", amount / kKibibyte);
      } else {
        std::snprintf(text, sizeof text, "%.1f MiB", amount / kMebibyte);
      }
      break;
    case ByteUnits::kMebibytes:
      std::snprintf(text, sizeof text, "%.1f MiB", amount / kMebibyte);
      break;
  }
  return text;
}

}  // namespace tovin
