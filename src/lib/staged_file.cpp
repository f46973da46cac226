#include "lib/staged_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/openat2.h>
#include <random>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace orvanta {

namespace {

constexpr std::size_t suffix_length = 8;
constexpr std::string_view suffix_letters = "abcdefghijklmnopqrstuvwxyz0123456789";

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
  std::random_device source;
  std::string suffix(suffix_length, 'x');
  for (auto &c : suffix)
    c = suffix_letters[source() % suffix_letters.size()];
  return suffix;
}

// "/a/b/c" as its folder and name; the root's own folder is "/".
std::pair<std::string, std::string> split_path(const std::string &path) {
  const auto slash = path.find_last_of('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

bool is_temporary_name(std::string_view name) {
  // "." + at least one character of the target's name + "." + the suffix
  if (name.size() < 3 + suffix_length || name.front() != '.' ||
      name[name.size() - suffix_length - 1] != '.')
    return false;
  const auto suffix = name.substr(name.size() - suffix_length);
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return suffix_letters.find(c) != std::string_view::npos; });
}

void temporaries_record::add(const std::string &path) {
  const std::lock_guard guard(m_lock);
  m_paths.insert(path);
  save();
}

void temporaries_record::remove(const std::string &path) {
  const std::lock_guard guard(m_lock);
  const auto found = m_paths.find(path);
  if (found == m_paths.end())
    return;
  m_paths.erase(found);
  save();
}

void temporaries_record::save() const {
  // NUL between paths: a file name may hold a line break, never a NUL.
  const std::string next = m_file + ".new";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    for (const auto &path : m_paths)
      out << path << '\0';
    if (!out)
      return; // the record is a help for the next start; this write goes on without it
  }
  std::rename(next.c_str(), m_file.c_str());
}

std::size_t temporaries_record::remove_left() {
  std::ifstream in(m_file, std::ios::binary);
  const std::string listed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t removed = 0;
  for (std::size_t at = 0; at < listed.size();) {
    auto end = listed.find('\0', at);
    if (end == std::string::npos)
      end = listed.size(); // a record cut short by a kill still names its whole paths
    const std::string path = listed.substr(at, end - at);
    at = end + 1;
    if (path.empty() || path.front() != '/')
      continue;
    const auto [folder_path, name] = split_path(path);
    if (!is_temporary_name(name))
      continue;
    const unique_fd folder(open_folder_without_links(folder_path));
    struct stat info {};
    if (folder && ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && ::unlinkat(folder.get(), name.c_str(), 0) == 0)
      ++removed;
  }
  const std::lock_guard guard(m_lock);
  save();
  return removed;
}

staged_file::staged_file(unique_fd folder, unique_fd file, std::string folder_path,
                         std::string name, std::string temporary, temporaries_record *record)
    : m_folder(std::move(folder)), m_file(std::move(file)), m_folder_path(std::move(folder_path)),
      m_name(std::move(name)), m_temporary(std::move(temporary)), m_record(record) {}

staged_file::staged_file(staged_file &&other) noexcept
    : m_folder(std::move(other.m_folder)), m_file(std::move(other.m_file)),
      m_folder_path(std::move(other.m_folder_path)), m_name(std::move(other.m_name)),
      m_temporary(std::exchange(other.m_temporary, {})), m_record(other.m_record),
      m_size(other.m_size) {}

staged_file &staged_file::operator=(staged_file &&other) noexcept {
  if (this != &other) {
    discard();
    m_folder = std::move(other.m_folder);
    m_file = std::move(other.m_file);
    m_folder_path = std::move(other.m_folder_path);
    m_name = std::move(other.m_name);
    m_temporary = std::exchange(other.m_temporary, {});
    m_record = other.m_record;
    m_size = other.m_size;
  }
  return *this;
}

staged_file::~staged_file() { discard(); }

void staged_file::forget_temporary() {
  if (m_record && !m_temporary.empty())
    m_record->remove((m_folder_path == "/" ? "" : m_folder_path) + "/" + m_temporary);
  m_temporary.clear();
}

void staged_file::discard() {
  m_file.reset();
  if (!m_temporary.empty() && m_folder)
    ::unlinkat(m_folder.get(), m_temporary.c_str(), 0);
  forget_temporary();
}

result<staged_file> staged_file::create(const std::string &canonical, temporaries_record *record) {
  const auto slash = canonical.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == canonical.size())
    return fail("invalid path: " + canonical);
  auto [folder_path, name] = split_path(canonical);
  if (name == "." || name == "..")
    return fail("invalid path: " + canonical);
  unique_fd folder(open_folder_without_links(folder_path));
  if (!folder)
    return from_errno();
  // A folder under the name would only fail at the rename, after the whole upload.
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode))
    return fail(std::strerror(EISDIR));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = "." + name + "." + random_suffix();
    // 0666 as any new file gets: the user's umask decides.
    unique_fd file(::openat(folder.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file) {
      if (record)
        record->add((folder_path == "/" ? "" : folder_path) + "/" + temporary);
      return staged_file(std::move(folder), std::move(file), std::move(folder_path),
                         std::move(name), std::move(temporary), record);
    }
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
  forget_temporary();
  ::fsync(m_folder.get()); // the rename itself; a folder that cannot be synced is no failure
  return unit{};
}

} // namespace orvanta
