// The terminal error window: a start-up failure after which there is nothing to start.
#pragma once

#include <string>

#include "base/error.h"

namespace tovin {

// Shows `title` and the message of `err` with an "OK" button, in the toolkit's default
// theme, and returns when the window is dismissed (OK, close control, SIGINT, SIGTERM).
// Main thread, while no GUI application exists. When no window can be opened, one line on
// standard error says so and carries the message instead.
void showTerminalError(const std::string& title, const Error& err);

}  // namespace tovin
