// Preloaded into the host by end-to-end scenarios: writes to the profile's database and its log
// wait while a flag file exists, as on a disk that stalls without failing. ORVANTA_E2E_SLOW_WRITE
// is the flag file's path.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);

static int is_database(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0)
    return 0;
  path[length] = '\0';
  const char *name = strrchr(path, '/');
  return name && (strcmp(name, "/page-storage.sqlite") == 0 ||
                  strcmp(name, "/page-storage.sqlite-wal") == 0);
}

static void wait_while_stalled(int fd) {
  const char *flag = getenv("ORVANTA_E2E_SLOW_WRITE");
  if (!flag || access(flag, F_OK) != 0 || !is_database(fd))
    return;
  const struct timespec pause = {0, 20 * 1000 * 1000};
  while (access(flag, F_OK) == 0)
    nanosleep(&pause, NULL);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  wait_while_stalled(fd);
  return ((pwrite_fn)dlsym(RTLD_NEXT, "pwrite"))(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset) {
  wait_while_stalled(fd);
  return ((pwrite_fn)dlsym(RTLD_NEXT, "pwrite64"))(fd, buffer, count, offset);
}

ssize_t write(int fd, const void *buffer, size_t count) {
  wait_while_stalled(fd);
  return ((write_fn)dlsym(RTLD_NEXT, "write"))(fd, buffer, count);
}
