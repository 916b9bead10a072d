// Runs downloadFile in a process of its own, for tests that kill a download part-way:
//   download_probe LOCAL_PATH URL HASH    prints "ok" or "error=MESSAGE"
#include <cstdio>

#include "update/download.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_probe LOCAL_PATH URL HASH\n");
    return 2;
  }
  tovin::Status done = tovin::downloadFile(argv[1], argv[2], argv[3]);
  if (!done.ok()) {
    std::printf("error=%s\n", done.error().message().c_str());
  } else {
    std::printf("ok\n");
  }
  return 0;
}
