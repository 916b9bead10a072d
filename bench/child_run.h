// What the benchmarks measure of a process they start: wall time and peak resident set.
#pragma once

#include <string>
#include <vector>

namespace tovin::bench {

struct Run {
  double seconds;
  long maxRssKiB;
};

// Runs argv (argv[0] looked up on PATH) to its end, its standard output on /dev/null
// when `quiet`; exits the benchmark when it cannot start or fails.
Run measure(const std::vector<std::string>& args, bool quiet = false);

struct Summary {
  double best, median;  // seconds
  long maxRssKiB;       // the largest of all runs
};
Summary summarize(std::vector<Run> runs);

}  // namespace tovin::bench
