#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovin::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the X's in place, hence the
  // writable buffer.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tovin-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without search permission behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Folders get their permissions back so remove_all can empty them; symlinks are skipped so
    // chmod never follows one out of the folder, and every error goes to ec so the destructor
    // never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The chmod after closing sets the mode exactly, whatever the umask or the mode of a file
  // already there.
  out.close();
  ::chmod(path.c_str(), mode);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a file that cannot be opened gives nullopt; an empty one gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), mode);
}

mode_t fileMode(const std::string& path) {
  struct stat st;
  // lstat reports a symlink itself; a file with mode 0000 also gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  // A missing or unreadable folder gives an empty list.
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool loopbackPortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int unusedLoopbackPort() {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding port 0 lets the kernel choose, getsockname reads the choice back, and the socket is
    // closed at once, so another process may take the port before the caller does.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error(std::string("no loopback port: ") + std::strerror(errno));
    const int port = ntohs(addr.sin_port);
    if (port != TOVIN_TEST_PORT) return port;
  }
}

size_t threadCount() {
  // A sanitizer's runtime starts a thread of its own along with the process's first
  // one; started and joined here once, so that it never counts as one left behind.
  static const bool firstThreadStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)firstThreadStarted;
  return listDir("/proc/self/task").size();
}

bool threadsBackTo(size_t count) {
  // At most: the count taken before may itself have included a thread that had just ended
  // (the one threadCount starts and joins at its first call, for one), and is never
  // reached again once that thread has left.
  return waitFor([&] { return threadCount() <= count; }, std::chrono::seconds(10));
}

// The condition is checked before the deadline, so it runs at least once even with a zero timeout;
// with 100 ms it runs about six times.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Child::Child(const std::vector<std::string>& argv,
             const std::optional<std::vector<std::string>>& env) {
  int in[2], out[2], err[2];
  // Every pipe end is close-on-exec; dup2 in the file actions clears that flag only on the child's
  // copies at 0, 1 and 2, so no other end leaks into it.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // posix_spawn takes mutable char pointers, so copies are made that live until the call returns.
  std::vector<std::string> args = argv, envs = env.value_or(std::vector<std::string>{});
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] must be a path; a given but empty env starts the
  // child with no environment at all.
  int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), env ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's ends are kept even when spawning failed, so the destructor closes them.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    // With no child, the destructor must neither kill nor wait.
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // A set status_ means the child was already reaped; otherwise it is killed and reaped so no
  // zombie stays behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::writeStdin(const std::string& text) {
  (void)!::write(in_, text.data(), text.size());
}

void Child::closeStdin() {
  // Closing gives the child end of file on its standard input; a second call does nothing.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::drain() {
  char buf[65536];
  // Reads until read returns 0 at end of file or fails with EAGAIN on an empty pipe, which the
  // O_NONBLOCK set at construction makes possible; text accumulates across calls.
  for (auto [fd, text] : {std::pair{out_, &outText_}, std::pair{err_, &errText_}}) {
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();  // keeps a chatty child from blocking on a full pipe
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      drain();
      // A death by signal 9 is stored as 137; the stored status answers every later call.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::stdoutText() {
  drain();
  return outText_;
}

std::string Child::stderrText() {
  drain();
  return errText_;
}

Outcome runToEnd(const std::vector<std::string>& argv) {
  Child child(argv);
  child.closeStdin();
  Outcome outcome;
  // A child still running after wait's default 20 s counts as -1 and is killed by Child's
  // destructor.
  outcome.status = child.wait().value_or(-1);
  outcome.out = child.stdoutText();
  outcome.err = child.stderrText();
  return outcome;
}

std::string outputOf(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Child child(argv);
  child.closeStdin();
  auto status = child.wait(timeout);
  // An empty optional also differs from 0, so a timeout throws just as a failure does.
  if (status != 0) {
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error(command + " failed: " + child.stderrText());
  }
  return child.stdoutText();
}

std::string runOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return outputOf(argv, std::chrono::seconds(30));
}

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    // The key is everything before the first '='; every entry with that key goes, duplicates
    // included, before a new value is added, so {"A=1", "A"} leaves no A.
    std::string key = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == key; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

const std::vector<std::string> kNetworkSettings = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",    "ALL_PROXY",
    "all_proxy",   "NO_PROXY",    "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

std::vector<std::string> withoutNetworkSettings(std::vector<std::string> changes) {
  // The removals come first, so a setting the caller gives, such as SSL_CERT_FILE=..., is applied
  // after them and stays.
  changes.insert(changes.begin(), kNetworkSettings.begin(), kNetworkSettings.end());
  return changes;
}

void clearNetworkSettings() {
  for (const std::string& name : kNetworkSettings) ::unsetenv(name.c_str());
}

std::string makeContent(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The same size and seed always give the same bytes; each byte is the low 8 bits of the state
  // after one xorshift step.
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::vector<StandInRecord> readStandInRecords(const std::string& recordPath) {
  std::vector<StandInRecord> records;
  auto text = readFile(recordPath);
  if (!text) return records;
  std::istringstream lines(*text);
  std::string line;
  StandInRecord current;
  bool open = false;
  // Lines outside a begin…end pair are skipped, so a record still being written, with no end yet,
  // is dropped; a second begin discards an unfinished record.
  while (std::getline(lines, line)) {
    if (line == "begin") {
      current = {};
      open = true;
      continue;
    }
    if (line == "end" && open) {
      records.push_back(current);
      open = false;
      continue;
    }
    if (!open) continue;
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq),
                value = eq == std::string::npos ? "" : line.substr(eq + 1);
    // fds is tested before the fd prefix, since it also starts with fd; "fd1=/dev/null" sets
    // streams[1].
    if (key == "argv")
      current.argv.push_back(value);
    else if (key == "cwd")
      current.cwd = value;
    else if (key == "stdin")
      current.stdinState = value;
    else if (key == "fds")
      current.fds = value;
    else if (key == "env")
      current.env.push_back(value);
    else if (key == "sigblk")
      current.sigBlocked = std::stoull(value, nullptr, 16);
    else if (key == "sigign")
      current.sigIgnored = std::stoull(value, nullptr, 16);
    else if (key.starts_with("fd"))
      current.streams[std::atoi(key.c_str() + 2)] = value;
  }
  return records;
}

}  // namespace tovin::test
