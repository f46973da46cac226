#include "lib/profile_id.h"

#include "lib/unique_fd.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace orvanta {

namespace {

constexpr std::size_t id_bytes = 16;

bool is_id(std::string_view text) {
  return text.size() == 2 * id_bytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

error failed(const std::string &path) {
  return fail("the profile's id cannot be written: " + path + ": " +
              std::generic_category().message(errno));
}

} // namespace

std::optional<std::string> read_profile_id(const std::string &data_dir) {
  const unique_fd file(
      ::open((data_dir + "/" + profile_id_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file)
    return std::nullopt;
  std::array<char, 2 * id_bytes + 2> buffer{};
  const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
  if (got < 0)
    return std::nullopt;
  std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  if (text.ends_with('\n'))
    text.remove_suffix(1);
  if (!is_id(text))
    return std::nullopt;
  return std::string(text);
}

result<std::string> new_profile_id() {
  std::array<unsigned char, id_bytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("no random id could be made");
  std::string id;
  for (const unsigned char byte : bytes) {
    constexpr char digits[] = "0123456789abcdef";
    id += digits[byte >> 4];
    id += digits[byte & 0xF];
  }
  return id;
}

result<unit> write_profile_id(const std::string &data_dir, const std::string &id) {
  const std::string path = data_dir + "/" + profile_id_file;
  const std::string temporary = path + ".new";
  const std::string text = id + "\n";
  {
    const unique_fd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file)
      return failed(temporary);
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(file.get()) != 0) {
      const error failure = failed(temporary);
      ::unlink(temporary.c_str());
      return failure;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const error failure = failed(path);
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename itself lasts once the folder is synced.
  if (const unique_fd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
    ::fsync(folder.get());
  return unit{};
}

} // namespace orvanta
