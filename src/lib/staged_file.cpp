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

std::string joined(const std::string &folder, const std::string &name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

} // namespace

std::optional<std::string> move_checked(int folder, const std::string &name,
                                        const file_identity &identity) {
  // A fresh name of the temporary's own form, which no one could have known to swap.
  const std::string stem = name.substr(0, name.size() - std::min(name.size(), suffix_length));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string fresh = stem + random_suffix();
    if (::renameat2(folder, name.c_str(), folder, fresh.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST)
        continue;
      return std::nullopt;
    }
    if (identity_at(folder, fresh) == identity)
      return fresh;
    // Someone else's file: back where it was, unless its name was taken meanwhile.
    if (::renameat2(folder, fresh.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0)
      std::fprintf(stderr, "a file found under the temporary name %s is now named %s\n",
                   name.c_str(), fresh.c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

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

void temporaries_record::save() {
  const std::string text = format_temporaries(m_temporaries);
  auto saved = replace_file(m_folder, m_name, text, 0600);
  if (saved) {
    // Listed in the record again: the copy beside it has served.
    if (m_beside_used && ::unlink(joined(m_folder, beside_name()).c_str()) == 0)
      m_beside_used = false;
    m_failure.clear();
    return;
  }
  // Something else stands under the record's name (a folder, say): the list goes beside it, so
  // that the next start still finds it; the record is tried again at every change.
  auto beside = replace_file(m_folder, beside_name(), text, 0600);
  if (beside)
    m_beside_used = true;
  std::string failure = "upload temporaries record not written: " + saved.message() +
                        (beside ? "; listed in " + joined(m_folder, beside_name()) + " instead"
                                : "; not listed beside it either: " + beside.message());
  if (failure != m_failure)
    std::fprintf(stderr, "%s\n", failure.c_str());
  m_failure = std::move(failure);
}

std::size_t temporaries_record::remove_left() {
  std::map<std::string, file_identity> listed;
  for (const auto &name : {m_name, beside_name()}) {
    const std::string file = joined(m_folder, name);
    auto read = read_regular_file(file, most_bytes, links::refuse);
    if (!read)
      std::fprintf(stderr, "upload temporaries record not read from %s: %s\n", file.c_str(),
                   read.message().c_str());
    else if (*read)
      listed.merge(parse_temporaries(**read));
    m_beside_used = m_beside_used || (name != m_name && read && *read);
  }
  std::size_t removed = 0;
  for (const auto &[path, identity] : listed) {
    const auto [folder_path, name] = split_path(path);
    if (!is_temporary_name(name))
      continue;
    const unique_fd folder(open_folder_without_links(folder_path));
    if (!folder || identity_at(folder.get(), name) != identity)
      continue;
    // Removed under a name the check was made on: the name it had may stand for another by now.
    const auto moved = move_checked(folder.get(), name, identity);
    if (moved && ::unlinkat(folder.get(), moved->c_str(), 0) == 0)
      ++removed;
  }
  const std::lock_guard guard(m_lock);
  save();
  return removed;
}

staged_file::staged_file(unique_fd folder, unique_fd file, std::string folder_path,
                         std::string name, std::string temporary, file_identity identity,
                         temporaries_record *record)
    : m_folder(std::move(folder)), m_file(std::move(file)), m_folder_path(std::move(folder_path)),
      m_name(std::move(name)), m_temporary(std::move(temporary)), m_identity(identity),
      m_record(record) {}

staged_file::staged_file(staged_file &&other) noexcept
    : m_folder(std::move(other.m_folder)), m_file(std::move(other.m_file)),
      m_folder_path(std::move(other.m_folder_path)), m_name(std::move(other.m_name)),
      m_temporary(std::exchange(other.m_temporary, {})), m_identity(other.m_identity),
      m_record(other.m_record), m_size(other.m_size) {}

staged_file &staged_file::operator=(staged_file &&other) noexcept {
  if (this != &other) {
    discard();
    m_folder = std::move(other.m_folder);
    m_file = std::move(other.m_file);
    m_folder_path = std::move(other.m_folder_path);
    m_name = std::move(other.m_name);
    m_temporary = std::exchange(other.m_temporary, {});
    m_identity = other.m_identity;
    m_record = other.m_record;
    m_size = other.m_size;
  }
  return *this;
}

staged_file::~staged_file() { discard(); }

void staged_file::forget_temporary() {
  if (m_record && !m_temporary.empty())
    m_record->remove(joined(m_folder_path, m_temporary));
  m_temporary.clear();
}

void staged_file::discard() {
  m_file.reset();
  if (!m_temporary.empty() && m_folder) {
    // Only the file this write made goes, never what another put under its name.
    if (const auto moved = move_checked(m_folder.get(), m_temporary, m_identity))
      ::unlinkat(m_folder.get(), moved->c_str(), 0);
  }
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
      if (!identity) {
        ::unlinkat(folder.get(), temporary.c_str(), 0); // made this instant, by this name
        return fail("the temporary cannot be told from another file");
      }
      if (record)
        record->add(joined(folder_path, temporary), *identity);
      return staged_file(std::move(folder), std::move(file), std::move(folder_path),
                         std::move(name), std::move(temporary), *identity, record);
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
  // What lands under the name is the file this write made, checked under a name no one knew.
  const auto moved = move_checked(m_folder.get(), m_temporary, m_identity);
  if (!moved) {
    forget_temporary();
    return fail("the temporary was replaced by another file");
  }
  if (::renameat(m_folder.get(), moved->c_str(), m_folder.get(), m_name.c_str()) != 0) {
    const auto failure = from_errno();
    ::unlinkat(m_folder.get(), moved->c_str(), 0);
    forget_temporary();
    return failure;
  }
  forget_temporary();
  ::fsync(m_folder.get()); // the rename itself; a folder that cannot be synced is no failure
  return unit{};
}

} // namespace orvanta
