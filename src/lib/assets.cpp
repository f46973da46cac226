/*
 * Serves the page files compiled into the host. A request path is percent-decoded, then looked up
 * in the perfect-hash table with one hash and one path comparison. The entry's Brotli stream is
 * unpacked in a single call into a buffer sized from the table. A path that is unknown or fails to
 * unpack is answered with "/index.html", and the content type comes from the extension of the last
 * path segment. Nothing is cached, so each request pays a fresh decode.
 */
#include "lib/assets.h"

#include <brotli/decode.h>

#include <array>
#include <limits>
#include <memory>
#include <utility>

namespace orvanta {

namespace {

// Marks a slot that no entry hashes to; find also refuses any index at or past count.
constexpr std::uint32_t empty_slot = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view index_path = "/index.html";

struct decoder_deleter {
  void operator()(BrotliDecoderState *state) const { BrotliDecoderDestroyInstance(state); }
};
using decoder_ptr = std::unique_ptr<BrotliDecoderState, decoder_deleter>;

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ext is lowered, so the second argument must already be lowercase, as every row of
// content_types is.
bool extension_is(std::string_view ext, std::string_view lower) {
  if (ext.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    if (ascii_lower(ext[i]) != lower[i])
      return false;
  }
  return true;
}

struct type_row {
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array<type_row, 11> content_types{{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"wasm", "application/wasm"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"mp4", "video/mp4"},
}};

} // namespace

const asset_entry *embedded_asset_table::find(std::string_view path) const {
  if (count == 0 || slots == nullptr)
    return nullptr;
  // The mask keeps the low bits of the hash: with slot_mask 7, a hash ending in binary 101 reads
  // slot 5. The hash is perfect only for the packed paths, so an unknown path can land on a taken
  // slot, which the path comparison below rules out.
  const std::uint32_t index = slots[asset_hash(path, seed) & slot_mask];
  if (index == empty_slot || index >= count)
    return nullptr;
  const asset_entry &entry = entries[index];
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<unsigned char>> embedded_asset_table::read(std::string_view path) const {
  const asset_entry *entry = find(path);
  if (entry == nullptr)
    return std::nullopt;
  // The deleter destroys the decoder on every return path below.
  decoder_ptr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder)
    return std::nullopt;
  // One pass into a buffer of the exact size, as any reader must at least pay.
  std::vector<unsigned char> out(entry->unpacked_size);
  std::size_t available_in = entry->size;
  const std::uint8_t *next_in = entry->data;
  std::size_t available_out = out.size();
  std::uint8_t *next_out = out.data();
  const BrotliDecoderResult state = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  // A stream cut short, broken, longer or shorter than the table says, or followed by stray
  // bytes is not the file we packed.
  if (state != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0)
    return std::nullopt;
  return out;
}

served_asset serve_asset(const embedded_asset_table &table, std::string_view raw_path) {
  std::string path = percent_decode(raw_path);
  // An empty path and "/" both mean the index.
  if (path.empty() || path == "/")
    path = index_path;
  if (auto body = table.read(path)) {
    const std::string_view type = content_type_for(path);
    return served_asset{std::move(path), type, std::move(*body)};
  }
  // On a miss the index is served in its place; if the index itself fails to unpack, the body is
  // empty but the path and type still name "/index.html".
  auto index = table.read(index_path);
  return served_asset{std::string(index_path), content_type_for(index_path),
                      index ? std::move(*index) : std::vector<unsigned char>{}};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after '%': "%41" (size 3, i 0) passes since 2 < 3, while "%4"
    // (size 2) fails and is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash, so an encoded slash is looked up as a real one.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  // A name with no dot, or ending in a dot (empty extension, which matches no row), gets
  // application/octet-stream; "/app.JS" matches "js".
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto &row : content_types) {
      if (extension_is(ext, row.extension))
        return row.content_type;
    }
  }
  return "application/octet-stream";
}

} // namespace orvanta
