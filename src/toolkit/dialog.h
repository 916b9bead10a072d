// The standard modal error dialog: a layer over the window's content with the title
// "Error", the theme's error icon, the message centred and wrapped with its first
// character upper-cased, and one "OK" button that closes the dialog and then calls
// `onClosed`, if given. UI thread only.
#pragma once

#include <functional>
#include <string>

namespace toolkit {

class Window;

void showErrorDialog(Window& window, const std::string& message,
                     std::function<void()> onClosed = {});

// `text` with its first character (a whole UTF-8 sequence) in upper case.
std::string upperFirst(const std::string& text);

}  // namespace toolkit
