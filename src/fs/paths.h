// Where the launcher's files are, and the text rules for paths that every module uses.
// The path rules work on the text alone and never consult the file system.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovin {

// File name of the installed program inside the install folder.
inline constexpr std::string_view mainExecutable = "tovin";
// Name of the install folder inside the launcher folder.
inline constexpr std::string_view installFolderName = "Tovin";
// Lower-case operating system name; manifest paths may start with it and a '/'.
inline constexpr std::string_view platformName = "linux";

// Collapses runs of '/', drops "." elements, resolves ".." lexically; "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with '/' and cleans the result; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elements);
// Everything up to the last '/', cleaned; "." without a '/'.
std::string parentDir(std::string_view path);
// What follows the last '/', trailing '/' ignored; "" gives ".", only slashes give "/".
std::string lastElement(std::string_view path);

// Absolute path of the running executable, read from `link` (the kernel's link for
// this process unless a test names another). A " (deleted)" suffix is removed.
[[nodiscard]] Result<std::string> executablePath(const char* link = "/proc/self/exe");

// Creates `path` and its missing parents with `mode` (less the umask). An existing
// folder is success; an existing non-folder fails with ENOTDIR.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode = 0755);

// Maps a manifest path into the install folder: the platform prefix is dropped once,
// and the result must lie strictly inside `installDir`. Empty when it does not.
std::optional<std::string> getLocalPath(std::string_view installDir, std::string_view remotePath);

// True when `filePath` (links followed) can be examined and is not a folder.
bool fileExists(const std::string& filePath);

}  // namespace tovin
