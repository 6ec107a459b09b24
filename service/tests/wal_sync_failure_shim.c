// Preloaded into the service by tests only: once the file named by QM_FAIL_WAL_SYNC_AFTER
// exists, every fsync/fdatasync of a "-wal" file fails with EIO, as a failing disk would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fails_now(int fd) {
  const char* trigger = getenv("QM_FAIL_WAL_SYNC_AFTER");
  if (trigger == NULL || access(trigger, F_OK) != 0) return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 4) return 0;
  target[n] = '\0';
  const char* tail = strstr(target, "-wal");
  return tail != NULL && (tail[4] == '\0' || strcmp(tail + 4, " (deleted)") == 0);
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (fails_now(fd)) {
    errno = EIO;
    return -1;
  }
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (fails_now(fd)) {
    errno = EIO;
    return -1;
  }
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}
