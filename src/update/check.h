// Which manifest entries are outdated locally, and in which category they are offered.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_entry.h"

namespace tovin {

// The category names in the order the selection window shows them.
inline constexpr std::array<std::string_view, 5> orderedCategories = {
    "Exe File", "DBC Files", "Resource Files", "Workspace Files", "Other Files"};

// SHA-256 of the file's whole content as 64 lowercase hex digits, or the error of
// opening or reading it, unchanged. A folder fails on reading; a pipe, socket or device
// fails at once, never read.
[[nodiscard]] Result<std::string> calculateFileHash(const std::string& filePath);

// Never fails and never writes to disk.
UpdateSet categorizeFilesForUpdate(const Manifest& manifest, const std::string& installDir);

// The start-up's check: leftovers of a launcher killed mid-download go first (only in the
// folders this manifest uses, which keeps it quick), then the files are categorised.
UpdateSet findOutdatedFiles(const Manifest& manifest, const std::string& installDir);

}  // namespace tovin
