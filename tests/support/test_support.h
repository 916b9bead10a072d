// Helpers shared by the tests: scratch folders, files, child processes, stand-in records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovin::test {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent folders; mode applied exactly.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::optional<std::string> readFile(const std::string& path);
void copyFile(const std::string& from, const std::string& to, mode_t mode = 0755);
mode_t fileMode(const std::string& path);                   // permission bits; 0 when missing
std::vector<std::string> listDir(const std::string& path);  // names, sorted

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool loopbackPortAccepts(int port);

// A loopback port that was free a moment ago, and never the end-to-end tests' fixed one:
// nothing listens there.
int unusedLoopbackPort();

// Threads this process runs now.
size_t threadCount();

// Whether the process is back to at most `count` threads within a bound that holds on a loaded
// machine: a thread that has ended may linger in the kernel's list for a while after its
// join (2 s was seen to fall short).
bool threadsBackTo(size_t count);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child process with pipes on its standard streams.
class Child {
 public:
  // argv[0] is the executable's path; env replaces the environment when given.
  Child(const std::vector<std::string>& argv,
        const std::optional<std::vector<std::string>>& env = std::nullopt);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void writeStdin(const std::string& text);
  void closeStdin();
  // Waits up to `timeout`; the exit status, or nullopt if still running. A signal death
  // gives 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stdoutText();  // after wait()
  std::string stderrText();  // after wait()

 private:
  void drain();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outText_, errText_;
  std::optional<int> status_;
};

// How a command ran to its end: exit status (-1 if it never ended), its output.
struct Outcome {
  int status = -1;
  std::string out, err;
};
// Runs `argv` (argv[0] a path) with standard input closed and waits for it.
Outcome runToEnd(const std::vector<std::string>& argv);

// Runs `argv` (argv[0] a path) with standard input closed and returns its standard
// output; throws, with its standard error, unless it ends with status 0 within `timeout`.
std::string outputOf(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same for the openssl command with `args`.
std::string runOpenssl(const std::vector<std::string>& args);

// The environment of this process as "K=V" texts, with `changes` applied
// ("K=V" sets, "K" alone removes).
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// The variables through which a process picks a proxy or the certificates it trusts.
extern const std::vector<std::string> kNetworkSettings;
// `changes` (as for environmentWith) preceded by the removal of every network setting, so
// that a child talks only to the server and trusts only the CA the test names.
std::vector<std::string> withoutNetworkSettings(std::vector<std::string> changes);
// Removes every network setting from this process's own environment.
void clearNetworkSettings();

// Bytes that neither repeat nor compress well, so a misplaced block shows in the digest.
std::string makeContent(size_t size, unsigned seed = 1);

// One start of the stand-in program, as it recorded it.
struct StandInRecord {
  std::vector<std::string> argv;
  std::string cwd, stdinState, fds;
  std::map<int, std::string> streams;       // fd 0..2 -> what it points at
  std::vector<std::string> env;             // "K=V" in order
  uint64_t sigBlocked = 0, sigIgnored = 0;  // bit (n - 1) for signal n
};
std::vector<StandInRecord> readStandInRecords(const std::string& recordPath);

}  // namespace tovin::test
