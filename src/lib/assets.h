#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// One page file: its absolute path and its bytes as one Brotli stream.
struct asset_entry {
  std::string_view path;
  const unsigned char *data;
  std::size_t size;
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
  // Unpacks the file into a new buffer; nothing is cached. Absent when unknown or corrupt.
  [[nodiscard]] std::optional<std::vector<unsigned char>> read(std::string_view path) const;
};

// The hash both the generator and the lookup use.
std::uint64_t asset_hash(std::string_view key, std::uint64_t seed);

// The table generated from dist/ at build time.
const embedded_asset_table &embedded_assets();

struct served_asset {
  std::string path; // the file actually served
  std::string_view content_type;
  std::vector<unsigned char> body;
};

// Answers one request path of our origin: percent-decoded, "" and "/" mean "/index.html", and a
// miss is answered with "/index.html".
served_asset serve_asset(const embedded_asset_table &table, std::string_view raw_path);

std::string percent_decode(std::string_view text);
std::string_view content_type_for(std::string_view path);

} // namespace orvanta
