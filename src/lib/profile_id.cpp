/*
 * Reads, makes and writes the profile's id, 32 lower-case hex digits stored with one trailing
 * newline. read_profile_id gives the id only in that exact form and nothing otherwise;
 * new_profile_id makes one from random bytes, and write_profile_id stores it through replace_file.
 */
#include "lib/profile_id.h"

#include "lib/regular_file.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace orvanta {

namespace {

constexpr std::size_t id_bytes = 16;

bool is_id(std::string_view text) {
  return text.size() == 2 * id_bytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

} // namespace

std::optional<std::string> read_profile_id(const std::string &data_dir) {
  const std::string path = data_dir + "/" + profile_id_file;
  // Anything longer is no id; the bound only keeps a huge file from being read whole.
  constexpr std::size_t longest = 2 * id_bytes + 2;
  auto read = read_regular_file(path, longest, links::refuse);
  if (!read) {
    std::fprintf(stderr, "profile id not read from %s: %s\n", path.c_str(), read.message().c_str());
    return std::nullopt;
  }
  // A read that succeeded with no content gives nothing, without a message.
  if (!*read)
    return std::nullopt;
  std::string_view text = **read;
  // Only one newline is dropped; any other extra byte makes is_id fail.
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
    // High nibble first: byte 0xA7 gives "a7".
    id += digits[byte >> 4];
    id += digits[byte & 0xF];
  }
  return id;
}

result<unit> write_profile_id(const std::string &data_dir, const std::string &id) {
  if (auto written = replace_file(data_dir, profile_id_file, id + "\n", 0600); !written)
    return fail("the profile's id cannot be written: " + written.message());
  return unit{};
}

} // namespace orvanta
