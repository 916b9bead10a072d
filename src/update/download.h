// Fetching one manifest entry into place, verified. Called on the download worker only.
#pragma once

#include <string>

#include "core/error.h"

namespace tovin {

// Streams `url` into a temporary file beside `localPath` while hashing it, and renames
// it over `localPath` only when the digest equals `hash` (letter case ignored). On any
// failure `localPath` is exactly as before and no temporary file remains.
[[nodiscard]] Status downloadFile(const std::string& localPath, const std::string& url,
                                  const std::string& hash);

}  // namespace tovin
