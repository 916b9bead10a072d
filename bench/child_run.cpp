/*
 * Starts one process with posix_spawnp, times it from spawn to reaping on the steady clock, and
 * takes its peak resident memory from the rusage that wait4 fills; summarize reduces such runs to
 * best, median and largest peak.
 */
#include "child_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace tovin::bench {

Run measure(const std::vector<std::string>& args, bool quiet) {
  // posix_spawnp takes char* rather than const char*, so the strings are copied into writable
  // buffers.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(1);
  }
  int status;
  rusage usage{};
  // wait4, unlike waitpid, reports the child's ru_maxrss.
  wait4(pid, &status, 0, &usage);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return {elapsed, usage.ru_maxrss};
}

Summary summarize(std::vector<Run> runs) {
  // Once sorted by time, index 0 holds the best run and index size/2 the median: with 5 runs that
  // is index 2, and with 4 runs also index 2, the upper of the middle two.
  std::sort(runs.begin(), runs.end(),
            [](const Run& x, const Run& y) { return x.seconds < y.seconds; });
  long rss = 0;
  for (const Run& r : runs) rss = std::max(rss, r.maxRssKiB);
  return {runs.front().seconds, runs[runs.size() / 2].seconds, rss};
}

}  // namespace tovin::bench
