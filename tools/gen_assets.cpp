// Packs the built page (dist/) into the host's embedded asset table: every file as one Brotli
// stream in one blob linked into the host, with its unpacked size so the reader decodes into a
// buffer of exactly that size; a perfect-hash lookup over the paths and the SHA-256 source hashes
// of the scripts. Compressed streams are cached by content so an unchanged FFmpeg module is not
// compressed again on every build.
//
// orvanta_gen_assets --dist DIR --out OUTDIR --cache CACHEDIR --quality Q
//                    [--symbol NAME] [--function NAME]

#include "../src/lib/assets.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bumped when the encoder settings change, so old cache entries stop matching.
constexpr std::string_view cache_format = "brotli-lgwin24-v1";
constexpr int window_bits = 24;
constexpr std::size_t stream_alignment = 16;
constexpr std::uint64_t seeds_per_size = 1U << 16;

struct failure {
  std::string message;
};

struct options {
  fs::path dist;
  fs::path out;
  fs::path cache;
  int quality = -1;
  std::string symbol = "orvanta_assets_blob";
  std::string function = "orvanta::embedded_assets";
};

struct packed_file {
  std::string key;
  fs::path source;
  std::uintmax_t size = 0;
  std::string content;
  std::string stream;
  std::string cache_name;
  bool from_cache = false;
  std::string error;
};

struct perfect_hash {
  std::vector<std::uint32_t> slots;
  std::uint64_t seed = 0;
};

bool is_identifier(std::string_view name) {
  if (name.empty() || (std::isdigit(static_cast<unsigned char>(name[0])) != 0))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

// A plain or namespace-qualified C++ name ("orvanta::embedded_assets").
bool is_function_name(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t colons = name.find("::", start);
    if (!is_identifier(name.substr(start, colons - start)))
      return false;
    if (colons == std::string_view::npos)
      return true;
    start = colons + 2;
  }
}

std::optional<options> parse_options(int argc, char **argv, std::string &error) {
  options opts;
  bool have_quality = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      error = "missing value after " + std::string(flag);
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == "--dist") {
      opts.dist = value;
    } else if (flag == "--out") {
      opts.out = value;
    } else if (flag == "--cache") {
      opts.cache = value;
    } else if (flag == "--symbol") {
      opts.symbol = value;
    } else if (flag == "--function") {
      opts.function = value;
    } else if (flag == "--quality") {
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), opts.quality);
      if (ec != std::errc{} || end != value.data() + value.size() || opts.quality < 0 ||
          opts.quality > 11) {
        error = "quality must be a whole number from 0 to 11, got \"" + value + "\"";
        return std::nullopt;
      }
      have_quality = true;
    } else {
      error = "unknown option " + std::string(flag);
      return std::nullopt;
    }
  }
  if (opts.dist.empty() || opts.out.empty() || opts.cache.empty() || !have_quality) {
    error = "usage: orvanta_gen_assets --dist DIR --out OUTDIR --cache CACHEDIR --quality Q "
            "[--symbol NAME] [--function NAME]";
    return std::nullopt;
  }
  if (!is_identifier(opts.symbol)) {
    error = "symbol \"" + opts.symbol + "\" is not a C identifier";
    return std::nullopt;
  }
  if (!is_function_name(opts.function)) {
    error = "function \"" + opts.function + "\" is not a C++ name";
    return std::nullopt;
  }
  return opts;
}

std::optional<std::string> read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return std::move(buffer).str();
}

// Writes through a temporary beside the target so a killed build never leaves half a file, and
// leaves an unchanged file alone so nothing downstream rebuilds.
bool write_if_changed(const fs::path &path, std::string_view content, bool &changed) {
  changed = false;
  if (auto existing = read_file(path); existing && *existing == content)
    return true;
  fs::path temp = path;
  static std::atomic<unsigned> serial{0};
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush())
      return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  changed = true;
  return true;
}

struct md_ctx_deleter {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

std::array<unsigned char, 32> sha256(std::string_view first, std::string_view second = {}) {
  std::array<unsigned char, 32> digest{};
  std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    std::cerr << "orvanta_gen_assets: SHA-256 failed\n";
    std::exit(1);
  }
  return digest;
}

std::string hex(const std::array<unsigned char, 32> &bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

std::string base64(const std::array<unsigned char, 32> &bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::optional<std::string> compress(std::string_view content, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0)
    return std::nullopt;
  std::string stream(size, '\0');
  if (BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const std::uint8_t *>(content.data()), &size,
                            reinterpret_cast<std::uint8_t *>(stream.data())) != BROTLI_TRUE)
    return std::nullopt;
  stream.resize(size);
  return stream;
}

void pack_one(packed_file &file, const options &opts) {
  auto content = read_file(file.source);
  if (!content) {
    file.error = "cannot read " + file.source.string();
    return;
  }
  file.content = std::move(*content);
  const std::string settings = std::string(cache_format) + " q" + std::to_string(opts.quality);
  file.cache_name = hex(sha256(file.content, settings)) + ".br";
  const fs::path cached = opts.cache / file.cache_name;
  if (auto stream = read_file(cached)) {
    file.stream = std::move(*stream);
    file.from_cache = true;
    return;
  }
  auto stream = compress(file.content, opts.quality);
  if (!stream) {
    file.error = "cannot compress " + file.source.string();
    return;
  }
  file.stream = std::move(*stream);
  bool changed = false;
  if (!write_if_changed(cached, file.stream, changed))
    file.error = "cannot write the cache file " + cached.string();
}

// Compresses on every core, largest files first, so the FFmpeg module overlaps the rest.
void pack_all(std::vector<packed_file> &files, const options &opts) {
  std::vector<packed_file *> order;
  for (auto &file : files)
    order.push_back(&file);
  std::stable_sort(order.begin(), order.end(),
                   [](const packed_file *a, const packed_file *b) { return a->size > b->size; });
  std::atomic<std::size_t> next{0};
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, order.size());
  std::vector<std::jthread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < order.size(); i = next++)
        pack_one(*order[i], opts);
    });
  }
}

std::vector<packed_file> collect(const fs::path &dist, std::string &error) {
  std::vector<packed_file> files;
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    error = "page build " + dist.string() + " is not a directory (run `npx vite build` first)";
    return {};
  }
  fs::recursive_directory_iterator it(dist, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec))
      continue;
    if (!it->is_regular_file(ec)) {
      error = "page build entry " + it->path().string() + " is not a regular file";
      return {};
    }
    const std::string relative = it->path().lexically_relative(dist).generic_string();
    packed_file file;
    file.key = "/" + relative;
    file.source = it->path();
    file.size = it->file_size(ec);
    files.push_back(std::move(file));
  }
  if (ec) {
    error = "cannot list the page build " + dist.string() + ": " + ec.message();
    return {};
  }
  std::sort(files.begin(), files.end(),
            [](const packed_file &a, const packed_file &b) { return a.key < b.key; });
  if (!std::any_of(files.begin(), files.end(),
                   [](const packed_file &f) { return f.key == "/index.html"; })) {
    error = "page build " + dist.string() + " has no index.html";
    return {};
  }
  return files;
}

// Smallest power-of-two slot array, at least twice the entry count, for which some seed sends
// every key to its own slot; lookups then cost one hash and one key comparison.
std::optional<perfect_hash> find_perfect_hash(const std::vector<packed_file> &files) {
  std::vector<std::uint64_t> used;
  for (std::size_t slot_count = std::bit_ceil(2 * files.size()); slot_count <= (1U << 24);
       slot_count *= 2) {
    const std::uint64_t mask = slot_count - 1;
    used.assign(slot_count / 64 + 1, 0);
    for (std::uint64_t seed = 0; seed < seeds_per_size; ++seed) {
      std::fill(used.begin(), used.end(), 0);
      bool clash = false;
      for (const auto &file : files) {
        const std::uint64_t slot = orvanta::asset_hash(file.key, seed) & mask;
        const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
        if ((used[slot / 64] & bit) != 0) {
          clash = true;
          break;
        }
        used[slot / 64] |= bit;
      }
      if (clash)
        continue;
      perfect_hash result{
          std::vector<std::uint32_t>(slot_count, std::numeric_limits<std::uint32_t>::max()), seed};
      for (std::uint32_t i = 0; i < files.size(); ++i)
        result.slots[orvanta::asset_hash(files[i].key, seed) & mask] = i;
      return result;
    }
  }
  return std::nullopt;
}

// A C++ string literal of arbitrary bytes: octal escapes have at most three digits, so no
// following character can extend one.
std::string literal(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      text.push_back(c);
    } else {
      text.push_back('\\');
      text.push_back(static_cast<char>('0' + ((byte >> 6) & 7)));
      text.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
      text.push_back(static_cast<char>('0' + (byte & 7)));
    }
  }
  text.push_back('"');
  return text;
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

std::string table_source(const std::vector<packed_file> &files,
                         const std::vector<std::size_t> &offsets, const perfect_hash &hash,
                         const options &opts) {
  std::ostringstream out;
  out << "// Generated by orvanta_gen_assets from the page build; do not edit.\n"
      << "#include \"lib/assets.h\"\n\n"
      << "#include <cstdint>\n#include <string_view>\n\n"
      << "extern \"C\" const unsigned char " << opts.symbol << "[];\n\n"
      << "namespace {\n\n"
      << "const orvanta::asset_entry entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].key) << ", " << opts.symbol << " + " << offsets[i] << ", "
        << files[i].stream.size() << ", " << files[i].content.size() << "},\n";
  }
  out << "};\n\n"
      << "constexpr std::uint32_t e = UINT32_MAX;\n"
      << "constexpr std::uint32_t slots[] = {";
  for (std::size_t i = 0; i < hash.slots.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ");
    if (hash.slots[i] == std::numeric_limits<std::uint32_t>::max())
      out << "e,";
    else
      out << hash.slots[i] << ",";
  }
  out << "\n};\n\n";

  std::size_t script_count = 0;
  for (const auto &file : files) {
    if (!is_script(file.key))
      continue;
    if (script_count++ == 0)
      out << "constexpr std::string_view script_hashes[] = {\n";
    out << "    \"'sha256-" << base64(sha256(file.content)) << "'\",\n";
  }
  if (script_count > 0)
    out << "};\n\n";

  char seed[32];
  std::snprintf(seed, sizeof seed, "0x%016llxULL", static_cast<unsigned long long>(hash.seed));
  out << "const orvanta::embedded_asset_table table{\n"
      << "    entries, " << files.size() << ", slots, " << hash.slots.size() - 1 << ", " << seed
      << ",\n"
      << "    " << (script_count > 0 ? "script_hashes" : "nullptr") << ", " << script_count
      << "};\n\n"
      << "} // namespace\n\n"
      << "const orvanta::embedded_asset_table &" << opts.function << "() { return table; }\n";
  return out.str();
}

// Drops cached streams this build no longer uses: every page build renames its chunks.
void prune_cache(const fs::path &cache, const std::set<std::string> &used) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(cache, ec)) {
    const std::string name = entry.path().filename().string();
    const bool ours = name.size() == 64 + 3 && name.ends_with(".br") &&
                      std::all_of(name.begin(), name.end() - 3, [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
    if (ours && !used.contains(name))
      fs::remove(entry.path(), ec);
  }
}

int fail(const std::string &message) {
  std::cerr << "orvanta_gen_assets: " << message << "\n";
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  std::string error;
  const auto opts = parse_options(argc, argv, error);
  if (!opts)
    return fail(error);

  std::vector<packed_file> files = collect(opts->dist, error);
  if (!error.empty())
    return fail(error);

  std::error_code ec;
  fs::create_directories(opts->cache, ec);
  if (ec)
    return fail("cannot create the cache directory " + opts->cache.string() + ": " + ec.message());
  fs::create_directories(opts->out, ec);
  if (ec)
    return fail("cannot create the output directory " + opts->out.string() + ": " + ec.message());

  pack_all(files, *opts);
  for (const auto &file : files) {
    if (!file.error.empty())
      return fail(file.error);
  }

  const auto hash = find_perfect_hash(files);
  if (!hash)
    return fail("no collision-free seed for " + std::to_string(files.size()) + " paths");

  std::string blob;
  std::vector<std::size_t> offsets;
  std::size_t unpacked = 0;
  std::size_t cached = 0;
  std::set<std::string> used;
  for (const auto &file : files) {
    blob.resize((blob.size() + stream_alignment - 1) / stream_alignment * stream_alignment, '\0');
    offsets.push_back(blob.size());
    blob += file.stream;
    unpacked += file.content.size();
    cached += file.from_cache ? 1 : 0;
    used.insert(file.cache_name);
  }

  bool blob_changed = false;
  bool table_changed = false;
  if (!write_if_changed(opts->out / "assets.bin", blob, blob_changed))
    return fail("cannot write " + (opts->out / "assets.bin").string());
  if (!write_if_changed(opts->out / "assets_table.cpp", table_source(files, offsets, *hash, *opts),
                        table_changed))
    return fail("cannot write " + (opts->out / "assets_table.cpp").string());
  prune_cache(opts->cache, used);

  std::cout << "orvanta_gen_assets: " << files.size() << " files, " << unpacked
            << " bytes unpacked, " << blob.size() << " stored (quality " << opts->quality << ", "
            << cached << " from cache, " << hash->slots.size() << " slots)"
            << (blob_changed || table_changed ? "" : ", outputs unchanged") << "\n";
  return 0;
}
