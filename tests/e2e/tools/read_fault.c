// Preloaded into the host by end-to-end scenarios: reads of one stretch of the profile's database
// file time out while a flag file exists, as they do on a network share whose server does not
// answer for a while (EIO would be damage: SQLite takes it for a corrupt file system).
// ORVANTA_E2E_READ_FAULT is "FLAG:FIRST:END", the byte range [FIRST, END) of page-storage.sqlite.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);

static const char *database_name = "/page-storage.sqlite";

static int faults(int fd, off_t offset, size_t count) {
  const char *setting = getenv("ORVANTA_E2E_READ_FAULT");
  char flag[PATH_MAX];
  long long first = 0, end = 0;
  if (!setting || sscanf(setting, "%4095[^:]:%lld:%lld", flag, &first, &end) != 3)
    return 0;
  if (offset >= end || offset + (off_t)count <= first || access(flag, F_OK) != 0)
    return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0)
    return 0;
  path[length] = '\0';
  const size_t name = strlen(database_name);
  return (size_t)length >= name && strcmp(path + length - name, database_name) == 0;
}

static ssize_t read_at(const char *symbol, int fd, void *buffer, size_t count, off_t offset) {
  const pread_fn next = (pread_fn)dlsym(RTLD_NEXT, symbol);
  if (faults(fd, offset, count)) {
    errno = ETIMEDOUT;
    return -1;
  }
  return next(fd, buffer, count, offset);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  return read_at("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
  return read_at("pread64", fd, buffer, count, offset);
}
