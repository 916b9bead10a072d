// Placeholder until the real download lands.
#include "update/download.h"

namespace tovin {

Status downloadFile(const std::string&, const std::string&, const std::string&) {
  return Error("not implemented");
}

}  // namespace tovin
