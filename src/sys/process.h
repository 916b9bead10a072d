// Starting the installed program. Safe to call from any thread.
#pragma once

#include <string>

namespace tovin {

// Starts installDir/tovin with argv = {that path}, working folder installDir, the
// launcher's environment (PWD replaced, duplicates reduced to the last), the standard
// streams on /dev/null and no other descriptor. Never waits, never reports: an absent
// program is skipped, a failed start is ignored.
void launchProgram(const std::string& installDir);

}  // namespace tovin
