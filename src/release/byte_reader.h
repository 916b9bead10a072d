// A pull stream of bytes: each call fills up to `size` bytes of `buffer` and returns
// how many; 0 means the end; an error means the stream broke.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tovin {

using ByteReader = std::function<Result<size_t>(char* buffer, size_t size)>;

}  // namespace tovin
