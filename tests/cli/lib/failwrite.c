/* Preloaded into ev40sim by the process tests: writes to files whose name
 * (last path component) starts with EV40_FAIL_PATH succeed EV40_FAIL_AFTER
 * times, then fail with ENOSPC, as on a disk that has just filled up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int hits(int fd) {
  const char* want = getenv("EV40_FAIL_PATH");
  if (!want) return 0;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  const char* base = strrchr(target, '/');
  base = base ? base + 1 : target;
  if (strncmp(base, want, strlen(want)) != 0) return 0;
  static long left = -2;
  if (left == -2) left = getenv("EV40_FAIL_AFTER") ? atol(getenv("EV40_FAIL_AFTER")) : 0;
  if (left > 0) {
    --left;
    return 0;
  }
  return 1;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  if (hits(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  return pwrite(fd, buf, n, at);
}
