#include "ui/identity.h"

#include "toolkit/identity.h"

namespace tovin {

// Defined in the source that the build generates from assets/Icon.png.
extern const unsigned char kIconPng[];
extern const unsigned long kIconPngSize;

std::string_view applicationIcon() {
  return {reinterpret_cast<const char*>(kIconPng), kIconPngSize};
}

void registerIdentity() {
  toolkit::setIdentity({
      .identifier = "",
      .name = "Tovin-Launcher",
      .version = "0.0.1",
      .build = 1,
      .icon = {"Icon.png", applicationIcon()},
      .release = false,
      .custom = {},
      .migrations = {},
  });
}

}  // namespace tovin
