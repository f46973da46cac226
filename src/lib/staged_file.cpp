#include "lib/staged_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace orvanta {

namespace {

error from_errno() { return fail(std::strerror(errno)); }

int open_folder_without_links(const std::string &path) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS)
    return static_cast<int>(fd);
  return ::open(path.c_str(), flags | O_NOFOLLOW); // kernels without openat2: the last component
}

std::string random_suffix() {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::string suffix(8, 'x');
  for (auto &c : suffix)
    c = letters[source() % letters.size()];
  return suffix;
}

} // namespace

staged_file::staged_file(unique_fd folder, unique_fd file, std::string name, std::string temporary)
    : m_folder(std::move(folder)), m_file(std::move(file)), m_name(std::move(name)),
      m_temporary(std::move(temporary)) {}

staged_file::staged_file(staged_file &&other) noexcept
    : m_folder(std::move(other.m_folder)), m_file(std::move(other.m_file)),
      m_name(std::move(other.m_name)), m_temporary(std::exchange(other.m_temporary, {})),
      m_size(other.m_size) {}

staged_file &staged_file::operator=(staged_file &&other) noexcept {
  if (this != &other) {
    discard();
    m_folder = std::move(other.m_folder);
    m_file = std::move(other.m_file);
    m_name = std::move(other.m_name);
    m_temporary = std::exchange(other.m_temporary, {});
    m_size = other.m_size;
  }
  return *this;
}

staged_file::~staged_file() { discard(); }

void staged_file::discard() {
  m_file.reset();
  if (!m_temporary.empty() && m_folder)
    ::unlinkat(m_folder.get(), m_temporary.c_str(), 0);
  m_temporary.clear();
}

result<staged_file> staged_file::create(const std::string &canonical) {
  const auto slash = canonical.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == canonical.size())
    return fail("invalid path: " + canonical);
  unique_fd folder(open_folder_without_links(slash == 0 ? "/" : canonical.substr(0, slash)));
  if (!folder)
    return from_errno();
  std::string name = canonical.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = "." + name + "." + random_suffix();
    // 0666 as any new file gets: the user's umask decides.
    unique_fd file(::openat(folder.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file)
      return staged_file(std::move(folder), std::move(file), std::move(name), std::move(temporary));
    if (errno != EEXIST)
      return from_errno();
  }
  return fail("no free temporary name");
}

result<unit> staged_file::append(std::string_view bytes) {
  if (!m_file)
    return fail("the file is closed");
  while (!bytes.empty()) {
    const ssize_t written = ::write(m_file.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      return from_errno();
    bytes.remove_prefix(static_cast<std::size_t>(written));
    m_size += static_cast<std::size_t>(written);
  }
  return unit{};
}

result<unit> staged_file::commit() {
  if (!m_file)
    return fail("the file is closed");
  // On disk before the name moves: a crash leaves the old file or the new one, never a torn one.
  if (::fsync(m_file.get()) != 0 || ::close(m_file.release()) != 0)
    return from_errno();
  if (::renameat(m_folder.get(), m_temporary.c_str(), m_folder.get(), m_name.c_str()) != 0)
    return from_errno();
  m_temporary.clear();
  ::fsync(m_folder.get()); // the rename itself; a folder that cannot be synced is no failure
  return unit{};
}

} // namespace orvanta
