#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// One page file: its absolute path, its bytes as one Brotli stream, and their unpacked size.
struct asset_entry {
  std::string_view path;
  const unsigned char *data;
  std::size_t size;
  std::size_t unpacked_size;
};

// Every page file, compiled into the host. Lookup is a perfect hash made with the table: one
// hash and one key comparison, no allocation.
struct embedded_asset_table {
  const asset_entry *entries;
  std::size_t count;
  const std::uint32_t *slots; // slot -> entry index, or UINT32_MAX for an empty slot
  std::uint32_t slot_mask;    // slots has slot_mask + 1 entries, a power of two
  std::uint64_t seed;
  const std::string_view *script_hashes; // "'sha256-{base64}'" of each script, uncompressed
  std::size_t script_hash_count;

  [[nodiscard]] const asset_entry *find(std::string_view path) const;
  // Unpacks the file into a new buffer of its unpacked size; nothing is cached. Absent when unknown
  // or corrupt (including a stream whose length differs from the size in the table).
  [[nodiscard]] std::optional<std::vector<unsigned char>> read(std::string_view path) const;
};

// The hash both the generator (tools/gen_assets.cpp) and the lookup use, so it lives here once.
// FNV-1a over the key, then a 64-bit finaliser so the low bits kept by the slot mask depend on
// every byte.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  return hash;
}

// The table generated from dist/ at build time.
const embedded_asset_table &embedded_assets();

struct served_asset {
  std::string path; // the file actually served
  std::string_view content_type;
  std::vector<unsigned char> body;
};

// Answers one request of our origin. raw_path is the URL's path only (the caller strips query and
// fragment): percent-decoded, "" and "/" mean "/index.html", and a miss or a file that fails to
// unpack is answered with "/index.html" as text/html, like a single-page application server.
served_asset serve_asset(const embedded_asset_table &table, std::string_view raw_path);

// Decodes %XX escapes to their bytes (UTF-8 in our URLs); a malformed escape stays as it is.
std::string percent_decode(std::string_view text);
// By the extension of the path's last segment, ASCII case-insensitive; unknown ones are
// application/octet-stream.
std::string_view content_type_for(std::string_view path);

} // namespace orvanta
