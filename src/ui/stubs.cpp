// Placeholder until the selection window lands.
#include "ui/windows.h"

namespace tovin {

void showSelection(const UpdateSet&, const std::string&) {}

}  // namespace tovin
