// Placeholder until the real check lands.
#include "update/check.h"

namespace tovin {

Result<std::string> calculateFileHash(const std::string&) { return Error("not implemented"); }
UpdateSet categorizeFilesForUpdate(const Manifest&, const std::string&) { return {}; }

}  // namespace tovin
