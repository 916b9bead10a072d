// The OpenGL functions that the toolkit and Dear ImGui's OpenGL 2 back end call, found
// through the window system once a context exists instead of linked from libGL: GLFW
// loads libGL itself when it makes the first window, so a launcher that never opens one
// starts on a machine without it.
#pragma once

#include "base/error.h"

namespace toolkit {

// Finds every function in the current context; an error names the first one missing.
// Must succeed before any of them is called.
tovin::Status loadGlFunctions();

}  // namespace toolkit
