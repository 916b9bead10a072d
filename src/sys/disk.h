// What the kernel says about the disk that holds a path.
#pragma once

#include <optional>
#include <string>

namespace tovin {

// Whether the block device holding `path` has spinning platters, as the kernel reports
// it (its queue's "rotational" flag in sysfs; a partition answers for its disk). Empty
// when no block device can be named: memory and network file systems, overlays, a
// missing path or sysfs.
std::optional<bool> onRotationalDisk(const std::string& path);

}  // namespace tovin
