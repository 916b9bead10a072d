// The launcher's application identity: name, version, build number and icon, handed to
// the GUI toolkit during program initialisation.
#pragma once

#include <string_view>

namespace tovin {

// Registers the identity with the toolkit. Touches no display and cannot fail; call once
// on the main thread before the start-up flow.
void registerIdentity();

// The icon compiled into the executable: a 128 x 128 RGBA PNG.
std::string_view applicationIcon();

}  // namespace tovin
