/*
 * Keeps one file for each top-level role at folder/<role>.json, capped at tufMaxBytes. A read of a
 * file that does not exist gives nullopt. A write makes the folder first and replaces the file
 * atomically. A remove of a file that is not there succeeds.
 */
#include "release/tuf_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/file_io.h"

namespace tovin {

std::string TufStore::path(TufRole role) const {
  return folder_ + "/" + std::string(tufRoleName(role)) + ".json";
}

Result<std::optional<std::string>> TufStore::read(TufRole role) const {
  const std::string file = path(role);
  Result<std::string> bytes =
      readSmallFile(file, tufMaxBytes(role),
                    file + ": more than " + std::to_string(tufMaxBytes(role)) + " bytes");
  if (!bytes.ok()) {
    // Only a missing file counts as absent; any other failure, including the size cap, stays an
    // error.
    if (bytes.error().sysErrno() == ENOENT) return std::optional<std::string>();
    return bytes.error();
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status TufStore::write(TufRole role, std::string_view bytes) {
  // This makes just the one folder, not its parents; a folder that already exists is fine.
  if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
    return systemError("mkdir", folder_, errno);
  }
  return writeFileAtomically(path(role), bytes);
}

Status TufStore::remove(TufRole role) {
  const std::string file = path(role);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return systemError("unlink", file, errno);
  return OkStatus();
}

}  // namespace tovin
