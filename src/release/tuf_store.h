// The release metadata a launcher trusts, kept between starts in one small folder inside
// the install folder: one file a top-level role, as the server sent it, each written whole
// or not at all. No manifest lists the folder, and the launcher's check never offers it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/tuf_metadata.h"

namespace tovin {

// The folder's name inside the install folder.
inline constexpr std::string_view kTufStoreFolder = ".tovin-tuf";

class TufStore {
 public:
  // `folder` need not exist until the first write makes it.
  explicit TufStore(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }

  // The role's file ("timestamp.json", ...), or nullopt when there is none; a file beyond
  // the role's length cap, or one that cannot be read, is an error.
  [[nodiscard]] Result<std::optional<std::string>> read(TufRole role) const;
  // Replaces the role's file with `bytes`, making the folder if need be.
  [[nodiscard]] Status write(TufRole role, std::string_view bytes);
  // Removes the role's file; none there is no error.
  [[nodiscard]] Status remove(TufRole role);

 private:
  std::string path(TufRole role) const;

  std::string folder_;
};

}  // namespace tovin
