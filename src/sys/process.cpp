#include "sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/paths.h"

extern char** environ;

namespace tovin {
namespace {

// The launcher's environment with PWD set to `workDir` and each variable kept only at
// its last occurrence, in the order of those last occurrences.
std::vector<std::string> programEnvironment(const std::string& workDir) {
  std::vector<std::string_view> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  bool pwdDone = false;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string_view key = it->substr(0, it->find('='));
    if (!seen.insert(key).second) continue;
    if (key == "PWD") {
      kept.push_back("PWD=" + workDir);
      pwdDone = true;
    } else {
      kept.emplace_back(*it);
    }
  }
  std::vector<std::string> ordered(kept.rbegin(), kept.rend());
  if (!pwdDone) ordered.push_back("PWD=" + workDir);
  return ordered;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// What the launcher's own parent handed it, taken before anything in this process (the
// GUI's handlers, libraries that ignore SIGPIPE) changes a disposition or the mask: the
// program must get these back exactly, as if it had been exec'd in the launcher's place.
struct InheritedSignals {
  sigset_t mask;
  sigset_t ignored;
};

InheritedSignals captureInheritedSignals() {
  InheritedSignals s;
  sigemptyset(&s.ignored);
  pthread_sigmask(SIG_SETMASK, nullptr, &s.mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) sigaddset(&s.ignored, sig);
  }
  return s;
}

const InheritedSignals kInheritedSignals = captureInheritedSignals();

// Signals this process ignores now although its parent did not: those the launcher (or a
// library in it) chose to ignore. Caught signals need nothing, exec resets them itself.
sigset_t signalsToRestore() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN &&
        sigismember(&kInheritedSignals.ignored, sig) != 1) {
      sigaddset(&set, sig);
    }
  }
  return set;
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

#if !__GLIBC_PREREQ(2, 34)
// The C library of the portable build (glibc 2.31) has no file action that closes every
// descriptor from one up: the launcher's own are marked close-on-exec instead.
void closeOnExecFrom(int lowest) {
  auto mark = [](int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd >= lowest && fd != ::dirfd(d)) mark(fd);
    }
    ::closedir(d);
    return;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t top = std::min<rlim_t>(limit.rlim_cur, 1 << 16);
  for (int fd = lowest; static_cast<rlim_t>(fd) < top; ++fd) mark(fd);
}
#endif

}  // namespace

void launchProgram(const std::string& installDir) {
  const std::string programPath = joinPath({installDir, mainExecutable});
  struct stat st;
  if (::stat(programPath.c_str(), &st) != 0 && errno == ENOENT) return;

  std::vector<std::string> env = programEnvironment(installDir);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = programPath;
  char* argv[] = {arg0.data(), nullptr};

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  // Libraries (X11, libcurl) may hold descriptors that were not opened close-on-exec.
#if __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
#else
  closeOnExecFrom(3);
#endif
  posix_spawn_file_actions_addchdir_np(&fa.actions, installDir.c_str());

  // The program gets the signal state the launcher itself was started with: what a
  // player's nohup or script ignored stays ignored, what the launcher changed is undone.
  SpawnAttr sa;
  sigset_t restore = signalsToRestore();
  posix_spawnattr_setsigmask(&sa.attr, &kInheritedSignals.mask);
  posix_spawnattr_setsigdefault(&sa.attr, &restore);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  // A failed start is not the launcher's to report.
  (void)posix_spawn(&pid, programPath.c_str(), &fa.actions, &sa.attr, argv, envp.data());
}

}  // namespace tovin
