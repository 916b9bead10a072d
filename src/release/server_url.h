// The update server's base address, fixed when the launcher is built: an https URL
// ending in '/'. Request URLs are this text followed directly by a relative path.
#pragma once

#include <string_view>

namespace tovin {

extern const std::string_view updateServerURL;

}  // namespace tovin
