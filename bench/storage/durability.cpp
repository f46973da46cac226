// The page storage's two candidate durability settings, side by side in one run: SQLite's
// `synchronous` FULL and NORMAL, both in WAL mode, on the store the web process uses.
//
// Speed: a library of 40 lecture-sized topics and an index; each change writes one topic and the
// index as one batch, as the page's adapter does. Per change: the write-behind time from commit()
// to the writer's report (the page's thread never waits for it) and the fsyncs it made.
// Durability: the same changes on a VFS that keeps, beside each file, the image a power cut would
// leave (a write reaches it only when its file is synced); after the last change is reported
// written the power is "cut" and the images are opened: how many reported changes were lost.
// Rounds alternate the two settings.
//   build/bench/orvanta_bench_storage_durability [rounds] [changes]   (BENCH_DIR: where to write)
#include "lib/kv_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using orvanta::kv_options;
using orvanta::kv_store;
using orvanta::kv_sync;
using orvanta::owned_text;
using code_units = std::vector<std::uint16_t>;
using clock_type = std::chrono::steady_clock;

constexpr int topics = 40;
constexpr std::size_t topic_units = 295'626; // one realistic two-hour lecture's record

std::atomic<int> g_syncs = 0;

// --- A VFS that keeps the image a power cut would leave -------------------------------------

struct pending_write {
  sqlite3_int64 offset;
  std::vector<char> bytes; // empty with truncate set: a truncation
  bool truncate = false;
};

struct image_file {
  sqlite3_file base;
  int image = -1; // the durable image, or -1 for a file that is not kept (the WAL index)
  std::vector<pending_write> *pending = nullptr;
  sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

sqlite3_vfs *g_real = nullptr;
std::mutex g_images_mutex;

image_file *of(sqlite3_file *file) { return reinterpret_cast<image_file *>(file); }

int image_close(sqlite3_file *file) {
  auto *f = of(file);
  const int code = f->real()->pMethods ? f->real()->pMethods->xClose(f->real()) : SQLITE_OK;
  if (f->image >= 0)
    ::close(f->image);
  delete f->pending;
  return code;
}

int image_read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
  return of(file)->real()->pMethods->xRead(of(file)->real(), buffer, amount, offset);
}

int image_write(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
  auto *f = of(file);
  const int code = f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
  if (code == SQLITE_OK && f->image >= 0) {
    const auto *bytes = static_cast<const char *>(buffer);
    f->pending->push_back({offset, std::vector<char>(bytes, bytes + amount)});
  }
  return code;
}

int image_truncate(sqlite3_file *file, sqlite3_int64 size) {
  auto *f = of(file);
  const int code = f->real()->pMethods->xTruncate(f->real(), size);
  if (code == SQLITE_OK && f->image >= 0)
    f->pending->push_back({size, {}, true});
  return code;
}

// What was written before a sync survives a power cut; what came after may not.
int image_sync(sqlite3_file *file, int flags) {
  auto *f = of(file);
  const int code = f->real()->pMethods->xSync(f->real(), flags);
  ++g_syncs;
  if (code != SQLITE_OK || f->image < 0)
    return code;
  for (const auto &write : *f->pending) {
    if (write.truncate) {
      (void)!::ftruncate(f->image, write.offset);
      continue;
    }
    (void)!::pwrite(f->image, write.bytes.data(), write.bytes.size(), write.offset);
  }
  f->pending->clear();
  return code;
}

#define FORWARD(name, signature, call)                                                             \
  int name signature { return of(file)->real()->pMethods->call; }
FORWARD(image_size, (sqlite3_file * file, sqlite3_int64 *size), xFileSize(of(file)->real(), size))
FORWARD(image_lock, (sqlite3_file * file, int level), xLock(of(file)->real(), level))
FORWARD(image_unlock, (sqlite3_file * file, int level), xUnlock(of(file)->real(), level))
FORWARD(image_check, (sqlite3_file * file, int *out), xCheckReservedLock(of(file)->real(), out))
FORWARD(image_control, (sqlite3_file * file, int op, void *arg),
        xFileControl(of(file)->real(), op, arg))
FORWARD(image_sector, (sqlite3_file * file), xSectorSize(of(file)->real()))
FORWARD(image_device, (sqlite3_file * file), xDeviceCharacteristics(of(file)->real()))
FORWARD(image_shm_map, (sqlite3_file * file, int page, int size, int extend, void volatile **out),
        xShmMap(of(file)->real(), page, size, extend, out))
FORWARD(image_shm_lock, (sqlite3_file * file, int offset, int n, int flags),
        xShmLock(of(file)->real(), offset, n, flags))
FORWARD(image_shm_unmap, (sqlite3_file * file, int drop), xShmUnmap(of(file)->real(), drop))
FORWARD(image_fetch, (sqlite3_file * file, sqlite3_int64 offset, int amount, void **out),
        xFetch(of(file)->real(), offset, amount, out))
FORWARD(image_unfetch, (sqlite3_file * file, sqlite3_int64 offset, void *page),
        xUnfetch(of(file)->real(), offset, page))
#undef FORWARD
void image_shm_barrier(sqlite3_file *file) {
  of(file)->real()->pMethods->xShmBarrier(of(file)->real());
}

const sqlite3_io_methods image_methods = {
    3,
    image_close,
    image_read,
    image_write,
    image_truncate,
    image_sync,
    image_size,
    image_lock,
    image_unlock,
    image_check,
    image_control,
    image_sector,
    image_device,
    image_shm_map,
    image_shm_lock,
    image_shm_barrier,
    image_shm_unmap,
    image_fetch,
    image_unfetch,
};

int image_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out) {
  auto *f = of(file);
  f->base.pMethods = nullptr;
  f->image = -1;
  f->pending = nullptr;
  const int code = g_real->xOpen(g_real, name, f->real(), flags, out);
  if (code != SQLITE_OK)
    return code;
  f->base.pMethods = &image_methods;
  if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) {
    f->image = ::open((std::string(name) + ".image").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    f->pending = new std::vector<pending_write>();
  }
  return SQLITE_OK;
}

int image_delete(sqlite3_vfs *, const char *name, int sync) {
  ::unlink((std::string(name) + ".image").c_str());
  return g_real->xDelete(g_real, name, sync);
}

sqlite3_vfs *image_vfs() {
  static sqlite3_vfs vfs = [] {
    g_real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs made = *g_real;
    made.zName = "power-cut-image";
    made.szOsFile = static_cast<int>(sizeof(image_file)) + g_real->szOsFile;
    made.xOpen = image_open;
    made.xDelete = image_delete;
    made.pNext = nullptr;
    return made;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? &vfs : nullptr;
}

// --- The workload ------------------------------------------------------------------------------

code_units topic_text(int topic, int generation) {
  code_units value(topic_units);
  std::uint32_t s = static_cast<std::uint32_t>(topic * 7919 + generation);
  for (std::size_t i = 0; i < value.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    value[i] = i % 9 == 0 ? static_cast<std::uint16_t>('a' + (s >> 28))
                          : static_cast<std::uint16_t>(0x4E00 + (s >> 12) % 0x5000);
  }
  return value;
}

code_units text_of(const std::string &ascii) { return code_units(ascii.begin(), ascii.end()); }

code_units key_of(const std::string &ascii) { return text_of(ascii); }

// Waits for the writer's reports.
struct written_counter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  void wait_for(int target) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= target; });
  }
};

struct round_figures {
  std::vector<double> commit_ms; // per change
  std::vector<double> syncs;     // per change (counted on the image VFS only)
  int lost = 0;                  // reported changes a power cut took
};

void set(kv_store &store, const std::string &key, code_units value) {
  (void)store.set(key_of(key), std::make_unique<owned_text>(std::move(value)));
}

round_figures run_round(const fs::path &folder, kv_sync sync, int changes, bool power_cut) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path database = folder / "page-storage.sqlite";
  written_counter written;
  kv_options options;
  options.sync = sync;
  options.on_written = [&written] { written.add(); };
  options.vfs = power_cut ? image_vfs()->zName : nullptr;
  auto opened = kv_store::open(database.string(), std::move(options));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.message().c_str());
    std::exit(1);
  }
  kv_store &store = *opened.value();
  // The library as it stands before the changes.
  for (int t = 0; t < topics; ++t)
    set(store, "topic-" + std::to_string(t), topic_text(t, 0));
  set(store, "index", text_of("0"));
  store.commit();
  written.wait_for(1);

  round_figures figures;
  for (int change = 1; change <= changes; ++change) {
    const int topic = change % topics;
    set(store, "topic-" + std::to_string(topic), topic_text(topic, change));
    set(store, "index", text_of(std::to_string(change)));
    const int syncs_before = g_syncs;
    const auto start = clock_type::now();
    store.commit();
    written.wait_for(change + 1);
    figures.commit_ms.push_back(
        std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    figures.syncs.push_back(g_syncs - syncs_before);
    store.release_written();
  }
  if (power_cut) {
    // Every change so far was reported written: the power goes now.
    const fs::path cut = folder / "cut";
    fs::create_directories(cut);
    for (const char *suffix : {"", "-wal"}) {
      const fs::path image = database.string() + suffix + ".image";
      if (fs::exists(image))
        fs::copy_file(image, cut / ("page-storage.sqlite" + std::string(suffix)));
    }
    sqlite3 *db = nullptr;
    int survived = -1;
    if (sqlite3_open((cut / "page-storage.sqlite").c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt *read = nullptr;
      sqlite3_prepare_v2(db, "SELECT CAST(value AS TEXT) FROM entries WHERE key = ?1", -1, &read,
                         nullptr);
      const code_units key = key_of("index");
      sqlite3_bind_blob(read, 1, key.data(), static_cast<int>(key.size() * 2), SQLITE_STATIC);
      if (sqlite3_step(read) == SQLITE_ROW) {
        // The index holds the number of the change as UTF-16LE digits.
        const auto *units = static_cast<const std::uint16_t *>(sqlite3_column_blob(read, 0));
        const int count = sqlite3_column_bytes(read, 0) / 2;
        std::string digits;
        for (int i = 0; i < count; ++i)
          digits += static_cast<char>(units[i]);
        survived = std::atoi(digits.c_str());
      }
      sqlite3_finalize(read);
    }
    sqlite3_close(db);
    figures.lost = survived < 0 ? changes : changes - survived;
  }
  opened.value().reset();
  fs::remove_all(folder);
  return figures;
}

struct spread {
  double min, median, max;
};

spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 20;
  const char *dir = std::getenv("BENCH_DIR");
  const fs::path folder = fs::path(dir ? dir : "build/bench-storage-durability");
  std::printf("page storage durability: %d topics of %zu units, %d changes (one topic + index) per "
              "round, %d rounds alternated, in %s\n",
              topics, topic_units, changes, rounds, folder.c_str());
  std::printf("load average before: %s\n", load_average().c_str());

  std::map<kv_sync, std::vector<double>> commit_ms, syncs, lost;
  for (int round = 0; round < rounds; ++round)
    for (const kv_sync sync : round % 2 ? std::vector{kv_sync::normal, kv_sync::full}
                                        : std::vector{kv_sync::full, kv_sync::normal}) {
      // Timed on the plain file system; the syncs are counted and the cut made on the image VFS.
      auto timed = run_round(folder, sync, changes, false);
      commit_ms[sync].insert(commit_ms[sync].end(), timed.commit_ms.begin(), timed.commit_ms.end());
      auto cut = run_round(folder, sync, changes, true);
      syncs[sync].insert(syncs[sync].end(), cut.syncs.begin(), cut.syncs.end());
      lost[sync].push_back(cut.lost);
    }

  std::printf("load average after:  %s\n\n", load_average().c_str());
  std::printf(
      "synchronous  write-behind ms per change (min / median / max)  fsyncs per change (mean)"
      "  reported changes lost on a power cut (min / median / max of %d)\n",
      changes);
  for (const kv_sync sync : {kv_sync::full, kv_sync::normal}) {
    const auto ms = spread_of(commit_ms[sync]);
    double fsyncs = 0;
    for (const double n : syncs[sync])
      fsyncs += n / static_cast<double>(syncs[sync].size());
    const auto gone = spread_of(lost[sync]);
    std::printf("%-11s  %10.2f / %7.2f / %7.2f  %35.2f  %26.0f / %.0f / %.0f\n",
                sync == kv_sync::full ? "FULL" : "NORMAL", ms.min, ms.median, ms.max, fsyncs,
                gone.min, gone.median, gone.max);
  }
  const double ratio =
      spread_of(commit_ms[kv_sync::full]).median / spread_of(commit_ms[kv_sync::normal]).median;
  std::printf("\nFULL / NORMAL median write-behind time: %.2f\n", ratio);
  return 0;
}
