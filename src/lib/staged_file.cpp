#include "lib/staged_file.h"

#include "lib/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <tuple>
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

std::optional<file_identity> identity_at(int folder, const std::string &name) {
  struct statx info {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name.c_str(), flags, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
      !S_ISREG(info.stx_mode))
    return std::nullopt;
  file_identity identity{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, 0, 0, 0};
  // The generation is asked of an open file: a regular one (checked above), never waited on.
  unique_fd opened;
  if (!name.empty())
    opened.reset(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int file = name.empty() ? folder : opened.get();
  struct stat same {};
  if (file < 0 || ::fstat(file, &same) != 0 || same.st_ino != identity.inode ||
      same.st_dev != identity.device)
    return std::nullopt;
  if (int generation = 0; ::ioctl(file, FS_IOC_GETVERSION, &generation) == 0)
    identity.generation = static_cast<std::uint32_t>(generation);
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.born_seconds = info.stx_btime.tv_sec;
    identity.born_nanoseconds = info.stx_btime.tv_nsec;
  }
  return identity;
}

std::string format_temporaries(const std::map<std::string, file_identity> &temporaries) {
  std::string text;
  for (const auto &[path, id] : temporaries) {
    text += std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' +
            std::to_string(id.generation) + ' ' + std::to_string(id.born_seconds) + ' ' +
            std::to_string(id.born_nanoseconds) + ' ';
    text += path;
    text += '\0';
  }
  return text;
}

std::map<std::string, file_identity> parse_temporaries(std::string_view text) {
  std::map<std::string, file_identity> listed;
  // One number and the space after it; false when the entry does not go on that way.
  const auto number = [](std::string_view &entry, auto &into) {
    const auto [end, code] = std::from_chars(entry.data(), entry.data() + entry.size(), into);
    if (code != std::errc() || end == entry.data() + entry.size() || *end != ' ')
      return false;
    entry.remove_prefix(static_cast<std::size_t>(end - entry.data()) + 1);
    return true;
  };
  for (auto end = text.find('\0'); end != std::string_view::npos; end = text.find('\0')) {
    std::string_view entry = text.substr(0, end);
    text.remove_prefix(end + 1);
    file_identity id;
    if (number(entry, id.device) && number(entry, id.inode) && number(entry, id.generation) &&
        number(entry, id.born_seconds) && number(entry, id.born_nanoseconds) &&
        entry.starts_with('/'))
      listed.insert_or_assign(std::string(entry), id);
  }
  return listed;
}

temporaries_record::temporaries_record(const std::string &file) {
  std::tie(m_folder, m_name) = split_path(file);
}

void temporaries_record::add(const std::string &path, const file_identity &identity) {
  const std::lock_guard guard(m_lock);
  m_temporaries.insert_or_assign(path, identity);
  save();
}

void temporaries_record::remove(const std::string &path) {
  const std::lock_guard guard(m_lock);
  if (m_temporaries.erase(path) > 0)
    save();
}

void temporaries_record::save() const {
  // The record is a help for the next start; a write that fails goes on without it.
  (void)replace_file(m_folder, m_name, format_temporaries(m_temporaries), 0600);
}

std::size_t temporaries_record::remove_left() {
  const std::string file = (m_folder == "/" ? "" : m_folder) + "/" + m_name;
  auto read = read_regular_file(file, most_bytes, links::refuse);
  if (!read)
    std::fprintf(stderr, "upload temporaries record not read from %s: %s\n", file.c_str(),
                 read.message().c_str());
  std::size_t removed = 0;
  for (const auto &[path, identity] : parse_temporaries(read && *read ? **read : "")) {
    const auto [folder_path, name] = split_path(path);
    if (!is_temporary_name(name))
      continue;
    const unique_fd folder(open_folder_without_links(folder_path));
    // Still the file the host made: the name may stand for another by now.
    if (folder && identity_at(folder.get(), name) == identity &&
        ::unlinkat(folder.get(), name.c_str(), 0) == 0)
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
      const auto identity = identity_at(file.get(), "");
      if (record && identity)
        record->add((folder_path == "/" ? "" : folder_path) + "/" + temporary, *identity);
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
