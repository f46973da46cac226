// Unpacking the FFmpeg module from the host's asset table, beside a bare Brotli decode of the same
// stream into a buffer of the exact size (the floor: what any reader must pay), and what the
// table costs the host binary. Rounds alternate which side goes first; the spread is over rounds.
// Goal: table / bare <= 1.1 (median of the per-round ratios).

#include "lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// These are the bounds of the embedded asset blob; their difference is the stored size of the
// whole table.
extern "C" const unsigned char orvanta_assets_blob[];
extern "C" const unsigned char orvanta_assets_blob_end[];

namespace {

constexpr std::string_view module_path = "/ffmpeg/ffmpeg-core.wasm";
// An odd count, so the median taken at index size/2 is the single middle round (index 10 of 21).
constexpr int rounds = 21;

using clock_type = std::chrono::steady_clock;

double time_ms(const std::function<void()> &work) {
  const auto start = clock_type::now();
  work();
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct spread {
  double min, median, max;
};

// Sorts a copy of the values. The median is the element at size/2, and the vector must not be
// empty.
spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// Returns the first three fields of /proc/loadavg, the 1, 5 and 15 minute averages.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

} // namespace

int main() {
  const auto &table = orvanta::embedded_assets();
  const orvanta::asset_entry *entry = table.find(module_path);
  // This first read fixes the unpacked size that both sides are checked against and that sizes the
  // bare decoder's buffer.
  const auto first = table.read(module_path);
  if (entry == nullptr || !first) {
    std::fprintf(stderr, "bench_startup: %s is not in the asset table\n", module_path.data());
    return 1;
  }
  const std::size_t unpacked = first->size();

  std::vector<double> table_ms;
  std::vector<double> bare_ms;
  std::vector<double> ratios;
  unsigned checksum = 0;
  bool failed = false;
  const auto read_table = [&] {
    const auto body = table.read(module_path);
    // One byte from each result goes into the checksum. A failed read adds 0 and sets failed,
    // which is checked only after all rounds.
    checksum += body ? (*body)[unpacked / 2] : 0U;
    failed |= !body;
  };
  const auto read_bare = [&] {
    // The exact-size buffer is allocated inside the timed work, so its allocation counts toward
    // the bare side's time.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[unpacked]);
    std::size_t size = unpacked;
    // entry->data and entry->size are the stored Brotli stream. The run counts as failed if the
    // decoder reports an error or yields a size other than unpacked.
    failed |= BrotliDecoderDecompress(entry->size, entry->data, &size, buffer.get()) !=
                  BROTLI_DECODER_RESULT_SUCCESS ||
              size != unpacked;
    checksum += buffer[unpacked / 2];
  };
  const std::string load_before = load_average();
  for (int round = 0; round < rounds; ++round) {
    double t = 0;
    double b = 0;
    // Even rounds time the table read first and odd rounds the bare decode first, so running first
    // or second falls on each side equally often.
    if (round % 2 == 0) {
      t = time_ms(read_table);
      b = time_ms(read_bare);
    } else {
      b = time_ms(read_bare);
      t = time_ms(read_table);
    }
    table_ms.push_back(t);
    bare_ms.push_back(b);
    // Each ratio compares the two sides of one round. The reported figure is the median of these
    // ratios, not the ratio of the median times.
    ratios.push_back(t / b);
  }
  if (failed) {
    std::fprintf(stderr, "bench_startup: a decode failed\n");
    return 1;
  }

  std::size_t all_unpacked = 0;
  for (std::size_t i = 0; i < table.count; ++i)
    all_unpacked += table.entries[i].unpacked_size;
  const auto blob = static_cast<std::size_t>(orvanta_assets_blob_end - orvanta_assets_blob);
  std::error_code ec;
  // The error_code overload of file_size does not throw. If the host binary is missing, ec is set
  // and the report says "not built".
  const auto host_size = std::filesystem::file_size(ORVANTA_HOST_BINARY, ec);

  const spread t = spread_of(table_ms);
  const spread b = spread_of(bare_ms);
  const spread r = spread_of(ratios);
  std::printf("%s: %zu bytes stored, %zu unpacked, %d rounds alternated (min / median / max)\n",
              module_path.data(), entry->size, unpacked, rounds);
  std::printf("  table read   %8.2f / %8.2f / %8.2f ms  %7.1f MB/s\n", t.min, t.median, t.max,
              static_cast<double>(unpacked) / t.median / 1e3);
  std::printf("  bare decode  %8.2f / %8.2f / %8.2f ms  %7.1f MB/s\n", b.min, b.median, b.max,
              static_cast<double>(unpacked) / b.median / 1e3);
  std::printf("  ratio table/bare per round %.3f / %.3f / %.3f (goal <= 1.1)\n", r.min, r.median,
              r.max);
  std::printf("  load average before %s, after %s\n", load_before.c_str(), load_average().c_str());
  std::printf("asset table: %zu files, %zu bytes stored, %zu unpacked (%.1f%%)\n", table.count,
              blob, all_unpacked,
              100.0 * static_cast<double>(blob) / static_cast<double>(all_unpacked));
  if (ec)
    std::printf("host binary %s: not built\n", ORVANTA_HOST_BINARY);
  else
    std::printf("host binary %s: %ju bytes\n", ORVANTA_HOST_BINARY,
                static_cast<std::uintmax_t>(host_size));
  // The checksum feeds the exit status, so the timed reads have an effect the program depends on;
  // any checksum but this one value exits 0.
  return checksum == 0xFFFFFFFFU ? 2 : 0;
}
