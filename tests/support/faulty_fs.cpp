// A file system in user space whose files fail the way a failing disk does, for the
// local check's tests:
//   faulty_fs MOUNTPOINT [fuse options, e.g. -f -s]
// Two files of 1,000,000 'a' bytes: "good" reads whole; "broken" reads its first
// 500,000 bytes and then fails every read with EIO. Every read reaches this process
// (no page cache), so the failure shows at the same place each time.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr off_t kSize = 1000000;
constexpr off_t kReadableOfBroken = 500000;

bool isFile(std::string_view path) {
  return path == "/good" || path == "/broken";
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::string_view(path) == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!isFile(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = kSize;
  return 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (std::string_view(path) != "/") return -ENOENT;
  for (const char* name : {".", "..", "good", "broken"}) {
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int open(const char* path, fuse_file_info* info) {
  if (!isFile(path)) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  info->direct_io = 1;
  return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::string_view(path) == "/broken" &&
      offset + static_cast<off_t>(size) > kReadableOfBroken) {
    // What was readable is delivered first; the read that reaches the bad part fails.
    if (offset >= kReadableOfBroken) return -EIO;
    size = static_cast<size_t>(kReadableOfBroken - offset);
  }
  if (offset >= kSize) return 0;
  const size_t n = std::min(size, static_cast<size_t>(kSize - offset));
  std::memset(buffer, 'a', n);
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  fuse_operations ops{};
  ops.getattr = getattr;
  ops.readdir = readdir;
  ops.open = open;
  ops.read = read;
  return fuse_main(argc, argv, &ops, nullptr);
}
