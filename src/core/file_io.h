// Reading and writing descriptors and small files whole, resuming after interruptions and
// short transfers, and small files written whole or not at all (the tools' outputs, the
// launcher's record of its installed release).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovin {

// Up to `size` bytes from `fd`, resuming after interruptions; 0 at the end.
[[nodiscard]] Result<size_t> readSome(int fd, char* buffer, size_t size, std::string_view path);

// All of `text` to `fd`, however many writes it takes; `path` names it in the error.
[[nodiscard]] Status writeAll(int fd, std::string_view text, std::string_view path);

// A small file whole. `tooLarge` is the error for one beyond `limit` bytes, which is read
// no further; a file that cannot be opened gives the system's error (ENOENT for none).
[[nodiscard]] Result<std::string> readSmallFile(const std::string& path, size_t limit,
                                                const std::string& tooLarge);

// Whether two stat results describe the same file.
bool sameFile(const struct stat& a, const struct stat& b);

// Writes `text` into a temporary file beside `path`, flushes it to disk and puts it in
// place in one step, so that nobody ever reads half a file. With `replace` false an
// existing `path` is never touched: the error then carries EEXIST. `mode` is applied
// exactly, whatever the umask; without it the file gets 0666 less the umask.
[[nodiscard]] Status writeFileAtomically(const std::string& path, std::string_view text,
                                         bool replace = true,
                                         std::optional<mode_t> mode = std::nullopt);

}  // namespace tovin
