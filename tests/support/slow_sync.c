/* Preloaded by tests into the real launcher: every fsync and fdatasync first waits
 * TOVIN_SLOW_SYNC_MS milliseconds, as on a disk that takes its time to write back, and
 * creates the file TOVIN_SLOW_SYNC_MARK as the wait begins, so that a test knows the
 * launcher is inside the call. Without TOVIN_SLOW_SYNC_MS the calls are as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void waitForTheDisk(void) {
  const char* ms = getenv("TOVIN_SLOW_SYNC_MS");
  if (ms == NULL) return;
  const char* mark = getenv("TOVIN_SLOW_SYNC_MARK");
  if (mark != NULL) {
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  long total = atol(ms);
  struct timespec left = {total / 1000, (total % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int fsync(int fd) {
  waitForTheDisk();
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  waitForTheDisk();
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}
