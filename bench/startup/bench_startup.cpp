// Unpacking the FFmpeg module from the host's asset table, beside a bare Brotli decode of the same
// stream into a buffer of the exact size (the floor: what any reader must pay), and what the
// table costs the host binary.

#include "lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

extern "C" const unsigned char orvanta_assets_blob[];
extern "C" const unsigned char orvanta_assets_blob_end[];

namespace {

constexpr std::string_view module_path = "/ffmpeg/ffmpeg-core.wasm";
constexpr int rounds = 15;

using clock_type = std::chrono::steady_clock;

double millis(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main() {
  const auto &table = orvanta::embedded_assets();
  const orvanta::asset_entry *entry = table.find(module_path);
  const auto first = table.read(module_path);
  if (entry == nullptr || !first) {
    std::fprintf(stderr, "bench_startup: %s is not in the asset table\n", module_path.data());
    return 1;
  }
  const std::size_t unpacked = first->size();

  // Rounds alternate between the two so drift in the machine hits both alike.
  std::vector<double> table_ms;
  std::vector<double> floor_ms;
  unsigned checksum = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = clock_type::now();
    const auto body = table.read(module_path);
    table_ms.push_back(millis(clock_type::now() - start));
    checksum += body ? (*body)[unpacked / 2] : 0U;

    start = clock_type::now();
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[unpacked]);
    std::size_t size = unpacked;
    const auto state = BrotliDecoderDecompress(entry->size, entry->data, &size, buffer.get());
    floor_ms.push_back(millis(clock_type::now() - start));
    if (state != BROTLI_DECODER_RESULT_SUCCESS || size != unpacked) {
      std::fprintf(stderr, "bench_startup: bare decode failed\n");
      return 1;
    }
    checksum += buffer[unpacked / 2];
  }

  std::size_t all_unpacked = 0;
  for (std::size_t i = 0; i < table.count; ++i) {
    const auto body = table.read(table.entries[i].path);
    all_unpacked += body ? body->size() : 0;
  }
  const auto blob = static_cast<std::size_t>(orvanta_assets_blob_end - orvanta_assets_blob);
  std::error_code ec;
  const auto host_size = std::filesystem::file_size(ORVANTA_HOST_BINARY, ec);

  const double table_median = median(table_ms);
  const double floor_median = median(floor_ms);
  std::printf("%s: %zu bytes stored, %zu unpacked, %d rounds\n", module_path.data(), entry->size,
              unpacked, rounds);
  std::printf("  table read   median %8.2f ms  min %8.2f ms  %7.1f MB/s\n", table_median,
              *std::min_element(table_ms.begin(), table_ms.end()), unpacked / table_median / 1e3);
  std::printf("  bare decode  median %8.2f ms  min %8.2f ms  %7.1f MB/s\n", floor_median,
              *std::min_element(floor_ms.begin(), floor_ms.end()), unpacked / floor_median / 1e3);
  std::printf("  ratio table/bare %.3f\n", table_median / floor_median);
  std::printf("asset table: %zu files, %zu bytes stored, %zu unpacked (%.1f%%)\n", table.count,
              blob, all_unpacked, 100.0 * static_cast<double>(blob) / all_unpacked);
  if (ec)
    std::printf("host binary %s: not built\n", ORVANTA_HOST_BINARY);
  else
    std::printf("host binary %s: %ju bytes\n", ORVANTA_HOST_BINARY,
                static_cast<std::uintmax_t>(host_size));
  return checksum == 0xFFFFFFFFU ? 2 : 0;
}
