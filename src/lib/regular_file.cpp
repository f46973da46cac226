/*
 * Reads a regular file whole, without blocking and within a byte bound, and replaces a file in a
 * folder atomically through a temporary sibling. Reading opens with O_NONBLOCK and O_NOCTTY, then
 * judges the opened descriptor with fstat rather than the path. Replacing works through one
 * descriptor for the folder, so the unlink, the create and the rename of the temporary all act
 * inside that one directory.
 */
#include "lib/regular_file.h"

#include "lib/unique_fd.h"
#include "lib/uploads.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta {

namespace {

// The text the standard error category gives for an errno value, used as the cause in each
// failure.
std::string cause(int code) { return std::generic_category().message(code); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    // A write that takes no bytes while some are left counts as a failure, so the loop cannot spin
    // forever.
    if (written <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

} // namespace

result<std::optional<std::string>> read_regular_file(const std::string &path, std::size_t most,
                                                     links reach) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (reach == links::refuse ? O_NOFOLLOW : 0);
  const unique_fd in(::open(path.c_str(), flags));
  if (!in) {
    // A missing file is no failure: the caller gets an empty optional.
    if (errno == ENOENT)
      return std::optional<std::string>{};
    // ELOOP is what O_NOFOLLOW gives for a link as the last part of the path, so a refused link
    // reads as not a regular file.
    return fail(errno == ELOOP ? "not a regular file" : cause(errno));
  }
  struct stat info {};
  if (::fstat(in.get(), &info) != 0)
    return fail(cause(errno));
  if (!S_ISREG(info.st_mode))
    return fail("not a regular file");
  const auto larger = fail("larger than " + size_text(most));
  // The size fstat reports is checked first, so a file known to be too large is refused before any
  // read: with most 1000, a st_size of 1001 fails here.
  if (static_cast<std::size_t>(info.st_size) > most)
    return larger;
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, std::size_t{64} * 1024> buffer{};
  // Up to one byte past the bound: a file that grew meanwhile is still held to it.
  while (text.size() <= most) {
    // Each read asks for no more than the bytes left up to most + 1: with most 10 and 8 held, at
    // most 3 are asked, so reaching 11 ends the loop and returns larger.
    const ssize_t got =
        ::read(in.get(), buffer.data(), std::min(buffer.size(), most + 1 - text.size()));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(cause(errno));
    if (got == 0)
      return std::optional(std::move(text));
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return larger;
}

result<unit> replace_file(const std::string &folder, const std::string &name,
                          std::string_view bytes, mode_t mode) {
  const std::string path = folder + "/" + name;
  const std::string temporary_name = name + ".new";
  const std::string temporary = folder + "/" + temporary_name;
  const auto failed = [](const std::string &at) { return fail(at + ": " + cause(errno)); };
  const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Every failure before the rename names the temporary path.
  if (!dir)
    return failed(temporary);
  // Left by a write that was cut short, or planted: only the name goes, never what it names.
  if (::unlinkat(dir.get(), temporary_name.c_str(), 0) != 0 && errno != ENOENT)
    return failed(temporary);
  {
    const unique_fd file(::openat(dir.get(), temporary_name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file)
      return failed(temporary);
    // After a short write or a failed fsync the half-written temporary is removed; errno goes into
    // the message first, since the unlink could change it.
    if (!write_all(file.get(), bytes) || ::fsync(file.get()) != 0) {
      auto failure = failed(temporary);
      ::unlinkat(dir.get(), temporary_name.c_str(), 0);
      return failure;
    }
  }
  if (::renameat(dir.get(), temporary_name.c_str(), dir.get(), name.c_str()) != 0) {
    // A failed rename names the target path, and the temporary is removed so no stale ".new" file
    // stays behind.
    auto failure = failed(path);
    ::unlinkat(dir.get(), temporary_name.c_str(), 0);
    return failure;
  }
  ::fsync(dir.get()); // the rename itself; a folder that cannot be synced is no failure
  return unit{};
}

} // namespace orvanta
