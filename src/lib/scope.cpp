/*
 * Resolves paths to a canonical form and grants access only where they match what was explicitly
 * allowed, as an exact file or a whole tree. canonical_path is the one resolver used both when
 * entries are added and when requests are checked, so both sides are compared in the same form.
 * open_checked_file then opens a checked result while refusing symlinks on the way.
 */
#include "lib/scope.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvanta {

namespace {

result<std::string> real_path(const std::string &path) {
  // realpath allocates its result with malloc, so the pointer is owned together with std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved)
    return fail(std::strerror(errno));
  return std::string(resolved.get());
}

bool is_directory(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// O_NONBLOCK: a FIFO put in the file's place must not hang the caller until a writer comes.
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int open_without_links(const std::string &path) {
  open_how how{};
  how.flags = read_flags;
  how.resolve = RESOLVE_NO_SYMLINKS; // no link in any component, not only the last
  // ENOSYS means the kernel lacks openat2; any other failure is returned as it is, with errno set
  // for the caller.
  const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS)
    return static_cast<int>(fd);
  return ::open(path.c_str(), read_flags); // kernels without openat2: the last component
}

} // namespace

result<unique_fd> open_checked_file(const std::string &canonical) {
  unique_fd fd(open_without_links(canonical));
  if (!fd)
    return fail(std::strerror(errno));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0)
    return fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode))
    return fail("not a regular file");
  // The descriptor was opened non-blocking only to get past a FIFO; once the file is known to be
  // regular, blocking reads are restored.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(std::strerror(errno));
  return fd;
}

result<std::string> canonical_path(const std::string &path) {
  if (path.empty() || path.front() != '/')
    return fail("path must be absolute: " + path);
  // The system would read the name only up to a NUL: "D/a.txt\0x" must not become "D/a.txt".
  if (path.find('\0') != std::string::npos)
    return fail("invalid path: " + path);
  auto resolved = real_path(path);
  // A missing file may be one about to be written, so only ENOENT falls through to resolving its
  // folder.
  if (resolved || errno != ENOENT)
    return resolved;
  const auto slash = path.find_last_of('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return fail("invalid path: " + path);
  // For "/new.txt" the slash is at 0, the folder resolves as "/", and the join below gives
  // "/new.txt" rather than "//new.txt".
  auto parent = real_path(slash == 0 ? "/" : path.substr(0, slash));
  if (!parent)
    return parent;
  return (*parent == "/" ? "" : *parent) + "/" + name;
}

void file_scope::allow_dropped(const std::string &path) {
  if (is_directory(path))
    allow_tree(path);
  else
    allow_file(path);
}

void file_scope::allow_file(const std::string &path) {
  auto canonical = canonical_path(path);
  // A path that cannot be canonicalised is silently granted nothing.
  if (!canonical)
    return;
  std::lock_guard lock(m_mutex);
  m_entries.push_back({std::move(*canonical), false});
}

void file_scope::allow_tree(const std::string &path) {
  auto canonical = canonical_path(path);
  if (!canonical)
    return;
  std::lock_guard lock(m_mutex);
  m_entries.push_back({std::move(*canonical), true});
}

result<std::string> file_scope::check(const std::string &path) const {
  auto canonical = canonical_path(path);
  if (!canonical)
    return fail("forbidden path: " + path);
  std::lock_guard lock(m_mutex);
  for (const auto &e : m_entries) {
    if (*canonical == e.path)
      return canonical;
    if (e.tree) {
      // The added slash keeps a tree at "/home/u/docs" from granting "/home/u/docs2"; a tree at
      // "/" already ends in one.
      const std::string prefix = e.path == "/" ? "/" : e.path + "/";
      if (canonical->starts_with(prefix))
        return canonical;
    }
  }
  return fail("forbidden path: " + path);
}

} // namespace orvanta
