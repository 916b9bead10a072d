// Bytes for the store's tests: reproducible pseudo-random and compressible data.
#pragma once

#include <cstdint>
#include <string>

namespace tovin::store::test {

// `size` bytes that no compressor can shrink, the same for the same seed.
inline std::string randomBytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<char>(state >> 56);
  }
  return out;
}

// Text-like bytes that compress well but are not a repetition.
inline std::string compressibleBytes(size_t size, uint64_t seed) {
  static const char* const kWords[] = {"launcher ", "update ", "chunk ", "store ", "file ",
                                       "index ",    "zstd ",   "hash ",  "\n",     "release "};
  std::string out;
  uint64_t state = seed;
  while (out.size() < size) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kWords[(state >> 33) % 10];
  }
  out.resize(size);
  return out;
}

}  // namespace tovin::store::test
