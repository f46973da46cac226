#include "lib/drop_aliases.h"

#include "lib/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvanta {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in an open folder, "." and ".." left out.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  unique_fd copy(::dup(folder));
  if (!copy)
    return names;
  const std::unique_ptr<DIR, void (*)(DIR *)> dir(::fdopendir(copy.get()),
                                                  [](DIR *d) { ::closedir(d); });
  if (!dir)
    return names;
  (void)copy.release(); // the folder stream closes it now
  while (const dirent *entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  return names;
}

bool is_directory_at(int folder, const std::string &name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A process that has ended but was not reaped yet still answers kill(); it holds nothing.
bool has_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end, 3, ") Z") == 0;
}

// Whether the process a folder's name gives may still run (a pid reused by another process
// keeps its folder until that one ends too).
bool owner_may_run(const std::string &name) {
  const std::string rest = name.substr(std::strlen(drop_alias_prefix));
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0)
    return false; // a folder of an older host: the lock alone decides
  char *end = nullptr;
  const long pid = std::strtol(rest.c_str(), &end, 10);
  if (end != rest.c_str() + dash || pid <= 0)
    return false;
  if (pid == ::getpid())
    return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
    return false;
  return !has_ended(pid);
}

} // namespace

result<drop_alias_root> make_drop_alias_root(const std::string &temporary_folder) {
  std::string path =
      temporary_folder + "/" + drop_alias_prefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr)
    return fail(std::strerror(errno));
  unique_fd lock(::open(path.c_str(), folder_flags));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const std::string reason = std::strerror(errno);
    ::rmdir(path.c_str());
    return fail(reason);
  }
  return drop_alias_root{std::move(path), std::move(lock)};
}

void remove_drop_alias_folder(int parent, const std::string &name) {
  const unique_fd root(::openat(parent, name.c_str(), folder_flags));
  if (!root)
    return;
  for (const auto &entry : names_in(root.get())) {
    if (!is_directory_at(root.get(), entry)) {
      ::unlinkat(root.get(), entry.c_str(), 0);
      continue;
    }
    const unique_fd folder(::openat(root.get(), entry.c_str(), folder_flags));
    if (!folder)
      continue;
    // Links only: a folder of anything else stays, and with it the folders above.
    for (const auto &link : names_in(folder.get()))
      if (!is_directory_at(folder.get(), link))
        ::unlinkat(folder.get(), link.c_str(), 0);
    ::unlinkat(root.get(), entry.c_str(), AT_REMOVEDIR);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

std::size_t remove_stale_drop_aliases(const std::string &temporary_folder) {
  const unique_fd parent(::open(temporary_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return 0;
  std::size_t removed = 0;
  for (const auto &name : names_in(parent.get())) {
    if (!name.starts_with(drop_alias_prefix))
      continue;
    const unique_fd root(::openat(parent.get(), name.c_str(), folder_flags));
    struct stat info {};
    if (!root || ::fstat(root.get(), &info) != 0 || info.st_uid != ::geteuid())
      continue;
    if (owner_may_run(name) || ::flock(root.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    remove_drop_alias_folder(parent.get(), name);
    removed += is_directory_at(parent.get(), name) ? 0 : 1;
  }
  return removed;
}

} // namespace orvanta
