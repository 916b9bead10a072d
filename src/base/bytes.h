// Byte counts as people read them, in the binary units every output of ours uses.
#pragma once

#include <cstdint>
#include <string>

namespace tovin {

enum class ByteUnits {
  kMebibytes,      // "12.3 MiB"
  kMebibytesBare,  // "12.3": the number alone, for a text that names the unit once
  kFittingUnit,    // "123 bytes" below 10 KiB, "12.3 KiB" below 10 MiB, "12.3 MiB" beyond
};

// `bytes` to one decimal in `units`.
std::string formatBytes(uint64_t bytes, ByteUnits units = ByteUnits::kMebibytes);

}  // namespace tovin
