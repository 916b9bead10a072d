// Runs downloadFile in a process of its own, for tests that kill a download part-way:
//   download_probe LOCAL_PATH BASE_URL REMOTE_PATH HASH    prints "ok" or "error=MESSAGE"
#include <cstdio>

#include "transfer/download.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: download_probe LOCAL_PATH BASE_URL REMOTE_PATH HASH\n");
    return 2;
  }
  tovin::HttpClient client;
  const tovin::UpdateServer server{client, argv[2]};
  tovin::Status done = tovin::downloadFile(server, argv[1], argv[3], argv[4]);
  if (!done.ok()) {
    std::printf("error=%s\n", done.error().message().c_str());
  } else {
    std::printf("ok\n");
  }
  return 0;
}
