// Placeholders until the real windows land.
#include <cstdio>

#include "ui/windows.h"

namespace tovin {

void registerIdentity() {}
void showTerminalError(const std::string& title, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), err.message().c_str());
}
void showSelection(const UpdateSet&, const std::string&) {}

}  // namespace tovin
