// Stands in for the installed program. Appends one record of how it was started to the
// file named by TOVIN_STANDIN_RECORD (or started.log in its working folder), then, if
// TOVIN_STANDIN_SLEEP_MS is set, sleeps that long and appends "alive" to show that it
// outlived whoever started it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

void appendRecord(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write, so concurrent starts never interleave their records.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  std::string r = "begin\n";
  r += "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) r += "argv=" + std::string(argv[i]) + "\n";
  char cwd[4096];
  r += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  char c;
  ssize_t n = ::read(0, &c, 1);
  r += std::string("stdin=") + (n == 0 ? "eof" : n > 0 ? "data" : "error") + "\n";
  for (int fd : {0, 1, 2}) {
    r += "fd" + std::to_string(fd) + "=" + linkTarget("/proc/self/fd/" + std::to_string(fd)) + "\n";
  }
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about a temporary
      // string joined to a literal here, a false positive that stops -Werror builds.
      if (!fds.empty()) fds += ',';
      fds += e->d_name;
    }
    ::closedir(d);
  }
  r += "fds=" + fds + "\n";
  r += "ppid=" + std::to_string(::getppid()) + "\n";
  // The signal state it was started with, as the kernel reports it (hex bit sets).
  if (auto status = std::ifstream("/proc/self/status")) {
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:"))
        r += "sigblk=" + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
      if (line.starts_with("SigIgn:"))
        r += "sigign=" + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
    }
  }
  for (char** e = environ; *e != nullptr; ++e) r += "env=" + std::string(*e) + "\n";
  r += "end\n";

  const char* record = std::getenv("TOVIN_STANDIN_RECORD");
  std::string path = record != nullptr ? record : "started.log";
  appendRecord(path.c_str(), r);

  if (const char* sleepMs = std::getenv("TOVIN_STANDIN_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleepMs)));
    appendRecord(path.c_str(), "alive\n");
  }
  return 0;
}
