#include "sys/disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fs/paths.h"

namespace tovin {
namespace {

std::optional<bool> readFlag(const std::string& file) {
  std::ifstream in(file);
  int flag = -1;
  if (!(in >> flag) || (flag != 0 && flag != 1)) return std::nullopt;
  return flag == 1;
}

// The sysfs folder of a block device; a partition's folder has no queue of its own,
// and "../queue" from it is its disk's.
std::optional<bool> deviceRotational(const std::string& sysDir) {
  if (auto flag = readFlag(sysDir + "/queue/rotational")) return flag;
  return readFlag(sysDir + "/../queue/rotational");
}

// Btrfs and some others give their files a device number of no block device; the mount
// table names the device they were mounted from.
std::optional<std::string> mountSource(unsigned major, unsigned minor) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string id = std::to_string(major) + ":" + std::to_string(minor);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mountId, parentId, device;
    if (!(fields >> mountId >> parentId >> device) || device != id) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type, source;
    if (rest >> type >> source && source.starts_with("/dev/")) return source;
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> onRotationalDisk(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const unsigned maj = major(st.st_dev), min = minor(st.st_dev);
  if (auto flag =
          deviceRotational("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min))) {
    return flag;
  }
  std::optional<std::string> source = mountSource(maj, min);
  if (!source) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(source->c_str(), resolved) == nullptr) return std::nullopt;
  return deviceRotational("/sys/class/block/" + lastElement(resolved));
}

}  // namespace tovin
