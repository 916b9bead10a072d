// Runs one core operation in a process of its own, for tests that need a real process:
//   core_probe exe-path [--wait]   prints the own executable path (after a line on stdin)
//   core_probe launch DIR          starts DIR/tovin and exits at once, after changing its
//                                  own signal state the way the launcher may (a library
//                                  ignores SIGPIPE, the GUI catches SIGTERM and blocks SIGUSR1)
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "fs/paths.h"
#include "sys/process.h"

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "exe-path") {
    if (argc > 2 && std::string(argv[2]) == "--wait") {
      std::string line;
      std::getline(std::cin, line);
    }
    auto path = tovin::executablePath();
    if (!path.ok()) {
      std::printf("error=%s\n", path.error().message().c_str());
      return 0;
    }
    std::printf("path=%s\n", path->c_str());
    return 0;
  }
  if (command == "launch" && argc > 2) {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction caught {};
    caught.sa_handler = [](int) {};
    ::sigaction(SIGTERM, &caught, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &block, nullptr);
    tovin::launchProgram(argv[2]);
    return 0;
  }
  std::fprintf(stderr, "usage: core_probe exe-path [--wait] | launch DIR\n");
  return 2;
}
