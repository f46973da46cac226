#include "lib/kv_store.h"
#include "support/case_name.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using code_units = std::vector<std::uint16_t>;

code_units of(std::u16string_view text) { return code_units(text.begin(), text.end()); }

std::unique_ptr<kv_text> text(code_units value) {
  return std::make_unique<owned_text>(std::move(value));
}

// Mostly Chinese, like a stored library.
code_units lecture_text(std::size_t size, std::uint16_t salt = 0) {
  code_units value(size);
  for (std::size_t i = 0; i < size; ++i)
    value[i] = i % 7 == 0 ? static_cast<std::uint16_t>('a' + i % 26)
                          : static_cast<std::uint16_t>(0x4E00 + (i + salt) % 0x5000);
  return value;
}

// The value get() found, wherever it came from.
std::optional<code_units> value_of(const kv_found &found) {
  if (!found.present)
    return std::nullopt;
  const text_units units = found.queued ? found.queued->units() : found.stored.units();
  return code_units(units.begin(), units.end());
}

std::optional<code_units> read(kv_store &store, std::u16string_view key) {
  auto found = store.get(of(key));
  EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.message());
  return found.ok() ? value_of(*found) : std::nullopt;
}

// Runs SQL on the database from outside the store, as another tool would.
void run_sql(const fs::path &database, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10'000); // the store's writer may be trying a held batch just now
  char *message = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(code, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

class KvStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() /
               ("orvanta-kv-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    m_database = m_folder / "page-storage.sqlite";
  }
  void TearDown() override { fs::remove_all(m_folder); }

  std::unique_ptr<kv_store> open(kv_options options = {}) {
    auto store = kv_store::open(m_database.string(), std::move(options));
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.message());
    return store.ok() ? std::move(store).value() : nullptr;
  }

  [[nodiscard]] std::uintmax_t log_size() const {
    std::error_code code;
    const auto size = fs::file_size(m_database.string() + "-wal", code);
    return code ? 0 : size;
  }

  // Stores `key` as a large value and "sound" as "ok", then makes a page of the value's overflow
  // chain read as a bad sector does: SQLite can neither overwrite nor remove that row.
  void store_damaged(std::u16string_view key) {
    {
      auto store = open();
      store->set(of(u"sound"), text(of(u"ok")));
      store->set(of(key), text(lecture_text(300'000)));
    }
    run_sql(m_database, "PRAGMA wal_checkpoint(TRUNCATE)");
    // The chain begins after the schema, the tables and the key index (64 KiB pages).
    std::fstream file(m_database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5 * 65536);
    const std::string garbage(65536, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  fs::path m_folder;
  fs::path m_database;
};

TEST_F(KvStoreTest, ReadsQueuedValuesAtOnceAndStoredOnesAfterReopening) {
  const std::pair<std::u16string, code_units> entries[] = {
      {u"orvanta-topic-storage", lecture_text(3'000'000)},
      {u"empty", {}},
      {u"", of(u"the empty key")},
      {u"surrogates", code_units{0xD83D, 'x', 0xDC00, 0xDBFF}}, // lone halves survive unchanged
      {u"中文键", of(u"{\"state\":{},\"version\":0}")},
      {u"../../etc/passwd", of(u"a key is never a path")},
      {std::u16string(2000, u'长'), of(u"keys have no length limit of a file name")},
  };
  {
    auto store = open();
    EXPECT_EQ(read(*store, u"orvanta-topic-storage"), std::nullopt);
    for (const auto &[key, value] : entries)
      store->set(of(key), text(value));
    for (const auto &[key, value] : entries)
      EXPECT_EQ(read(*store, key), value);
    // Dropping the store writes what is queued.
  }
  auto store = open();
  for (const auto &[key, value] : entries) {
    auto found = store->get(of(key));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->queued, nullptr);
    EXPECT_EQ(value_of(*found), value);
  }
  EXPECT_EQ(fs::status(m_database).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "the file the store made is the user's own";
}

// A value in pieces that counts how often it is asked for them.
class counted_pieces final : public pieces_text {
public:
  explicit counted_pieces(std::vector<code_units> parts, std::atomic<int> &asked)
      : m_parts(std::move(parts)), m_asked(asked) {}

private:
  [[nodiscard]] std::vector<text_units> pieces() const override {
    ++m_asked;
    return {m_parts.begin(), m_parts.end()};
  }
  std::vector<code_units> m_parts;
  std::atomic<int> &m_asked;
};

TEST_F(KvStoreTest, StoresAValueInPiecesAsTheirJoinJoinedOnceWhereverItIsRead) {
  const std::vector<code_units> parts = {
      lecture_text(700'000, 1), {}, of(u"<p>末尾</p>"), lecture_text(300'000, 2)};
  code_units joined;
  for (const auto &part : parts)
    joined.insert(joined.end(), part.begin(), part.end());
  std::atomic<int> asked = 0;
  {
    auto store = open();
    store->set(of(u"orvanta-topic-notes:a"), std::make_unique<counted_pieces>(parts, asked));
    store->set(of(u"none"),
               std::make_unique<counted_pieces>(std::vector<code_units>{{}, {}}, asked));
    // Read while queued, then again while (or after) the writer reads it.
    EXPECT_EQ(read(*store, u"orvanta-topic-notes:a"), joined);
    store->commit();
    EXPECT_EQ(read(*store, u"orvanta-topic-notes:a"), joined);
    store->flush();
    EXPECT_EQ(asked, 2) << "each value is joined once";
  }
  auto store = open();
  EXPECT_EQ(read(*store, u"orvanta-topic-notes:a"), joined);
  EXPECT_EQ(read(*store, u"none"), code_units{});
}

TEST_F(KvStoreTest, RemovesAKeyAtOnceAndOnDisk) {
  auto store = open();
  store->set(of(u"a"), text(of(u"1")));
  store->set(of(u"b"), text(of(u"2")));
  store->flush();
  store->remove(of(u"a"));
  EXPECT_EQ(read(*store, u"a"), std::nullopt);
  store->remove(of(u"never-stored"));
  store = open();
  EXPECT_EQ(read(*store, u"a"), std::nullopt);
  EXPECT_EQ(read(*store, u"b"), of(u"2"));
}

TEST_F(KvStoreTest, ChangesBetweenCommitsFormOneBatchAnnouncedOnce) {
  int announced = 0;
  kv_options options;
  options.on_changed = [&announced] { ++announced; };
  auto store = open(std::move(options));
  store->set(of(u"a"), text(of(u"1")));
  store->set(of(u"b"), text(of(u"2")));
  store->remove(of(u"c"));
  EXPECT_EQ(announced, 1);
  store->commit();
  store->commit(); // nothing new: no empty batch
  store->set(of(u"a"), text(of(u"3")));
  EXPECT_EQ(announced, 2);
  store->flush();
  EXPECT_EQ(read(*store, u"a"), of(u"3"));
}

// Holds the writer inside units() until the test lets it go.
class gated_text final : public kv_text {
public:
  gated_text(code_units value, std::shared_future<void> gate, std::promise<void> &entered,
             std::atomic<int> &reads)
      : m_units(std::move(value)), m_gate(std::move(gate)), m_entered(entered), m_reads(reads) {}
  [[nodiscard]] text_units units() const override {
    if (m_reads++ == 0)
      m_entered.set_value();
    m_gate.wait();
    return m_units;
  }

private:
  code_units m_units;
  std::shared_future<void> m_gate;
  std::promise<void> &m_entered;
  std::atomic<int> &m_reads;
};

// Counts how often the writer takes its units.
class counted_text final : public kv_text {
public:
  counted_text(code_units value, std::atomic<int> &reads)
      : m_units(std::move(value)), m_reads(reads) {}
  [[nodiscard]] text_units units() const override {
    ++m_reads;
    return m_units;
  }

private:
  code_units m_units;
  std::atomic<int> &m_reads;
};

TEST_F(KvStoreTest, WritesOnlyTheNewestOfTheValuesQueuedDuringAWrite) {
  auto store = open();
  std::promise<void> release;
  std::promise<void> entered;
  std::atomic<int> first_reads = 0;
  std::atomic<int> between_reads = 0;
  std::atomic<int> last_reads = 0;
  store->set(of(u"k"), std::make_unique<gated_text>(of(u"first"), release.get_future().share(),
                                                    entered, first_reads));
  store->commit();
  entered.get_future().wait(); // the writer is inside the first write now
  for (int i = 0; i < 50; ++i) {
    store->set(of(u"k"), std::make_unique<counted_text>(of(u"between"), between_reads));
    store->commit(); // batches waiting behind the writer are merged
  }
  auto newest = std::make_unique<counted_text>(of(u"newest"), last_reads);
  const kv_text *newest_text = newest.get();
  store->set(of(u"k"), std::move(newest));
  auto found = store->get(of(u"k"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->queued, newest_text);
  release.set_value();
  store->flush();
  EXPECT_EQ(first_reads, 1);
  EXPECT_EQ(between_reads, 0);
  EXPECT_EQ(last_reads, 1);
  store = open();
  EXPECT_EQ(read(*store, u"k"), of(u"newest"));
}

// Unmounts however the test ends, so the folder can be removed after it.
struct mounted_folder {
  std::string path;
  ~mounted_folder() { ::umount(path.c_str()); }
};

// What makes the store's writes fail for a while, as the disk, another program or the database
// itself refuses them.
enum class refusal { trigger, write_lock, full_disk };
struct failing_case {
  const char *name;
  refusal how;
  std::string failure; // the text the page hears
};

// Holds the write lock from a second connection, as a backup tool or a database browser does.
class lock_holder {
public:
  explicit lock_holder(const fs::path &database) {
    EXPECT_EQ(sqlite3_open(database.c_str(), &m_db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~lock_holder() {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
  }
  lock_holder(const lock_holder &) = delete;
  lock_holder &operator=(const lock_holder &) = delete;

private:
  sqlite3 *m_db = nullptr;
};

// Counts write_failure()'s changes as the store announces them, and waits for one.
struct failure_watch {
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
  void note() {
    {
      std::lock_guard lock(mutex);
      ++changes;
    }
    changed.notify_all();
  }
  // Waits until the store's write_failure() is `failing` (set or not), as announced.
  void wait_for(kv_store &store, bool failing) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return store.write_failure().has_value() == failing; });
  }
};

class KvStoreFailureTest : public KvStoreTest, public ::testing::WithParamInterface<failing_case> {
protected:
  void SetUp() override {
    KvStoreTest::SetUp();
    if (GetParam().how == refusal::full_disk) {
      if (::geteuid() != 0 || ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
      m_mount = std::make_unique<mounted_folder>();
      m_mount->path = m_folder.string();
    }
  }
  void TearDown() override {
    m_lock.reset();
    m_mount.reset();
    KvStoreTest::TearDown();
  }

  std::unique_ptr<kv_store> open_watched() {
    kv_options options;
    options.on_failure_changed = [this] { m_watch.note(); };
    options.first_retry = std::chrono::milliseconds(20);
    options.last_retry = std::chrono::milliseconds(200);
    return open(std::move(options));
  }

  void begin_refusing() {
    switch (GetParam().how) {
    case refusal::trigger:
      // Any write of the key "blocked" (UTF-16LE bytes) is refused.
      for (const char *when : {"INSERT", "UPDATE"})
        run_sql(m_database, std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                                " ON entries WHEN NEW.key = X'62006C006F0063006B0065006400' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
      break;
    case refusal::write_lock:
      m_lock = std::make_unique<lock_holder>(m_database);
      break;
    case refusal::full_disk: {
      // Fills what is left, so any new page of the log is refused.
      const int fd = ::open((m_folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'x');
      while (::write(fd, block.data(), block.size()) > 0)
        ;
      ::close(fd);
      break;
    }
    }
  }

  void end_refusing() {
    switch (GetParam().how) {
    case refusal::trigger:
      run_sql(m_database, "DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE");
      break;
    case refusal::write_lock:
      m_lock.reset();
      break;
    case refusal::full_disk:
      fs::remove(m_folder / "filler");
      break;
    }
  }

  failure_watch m_watch;
  std::unique_ptr<lock_holder> m_lock;
  std::unique_ptr<mounted_folder> m_mount;
};

using test::PrintTo;

TEST_P(KvStoreFailureTest, HoldsRefusedBatchesMergedInOrderUntilTheyLandAndLosesNone) {
  const failing_case c = GetParam();
  auto store = open_watched();
  store->set(of(u"a"), text(of(u"1")));
  store->set(of(u"gone"), text(of(u"old")));
  EXPECT_FALSE(store->flush()) << "nothing fails yet";
  EXPECT_EQ(store->write_failure(), std::nullopt);

  begin_refusing();
  // One batch the disk refuses: a new value of a stored key and the refused key beside it.
  const code_units notes = lecture_text(200'000, 3);
  store->set(of(u"a"), text(notes));
  store->set(of(u"blocked"), text(of(u"1")));
  auto unwritten = store->flush();
  ASSERT_TRUE(unwritten) << "the batch was refused";
  EXPECT_EQ(unwritten->failure, c.failure);
  EXPECT_EQ(unwritten->keys, (std::vector<std::u16string>{u"a", u"blocked"}));
  EXPECT_EQ(store->write_failure(), c.failure);
  m_watch.wait_for(*store, true);

  // Later batches are taken as ever; each is held behind the refused one.
  store->set(of(u"b"), text(of(u"2")));
  store->commit();
  store->remove(of(u"gone"));
  store->set(of(u"blocked"), text(of(u"3")));
  store->commit();
  EXPECT_EQ(read(*store, u"a"), notes) << "a held value reads back";
  EXPECT_EQ(read(*store, u"b"), of(u"2"));
  EXPECT_EQ(read(*store, u"blocked"), of(u"3")) << "the newest of the merged batches";
  EXPECT_EQ(read(*store, u"gone"), std::nullopt);
  {
    // The disk still holds what was there before the first refused batch, all of it.
    auto beside = open();
    EXPECT_EQ(read(*beside, u"a"), of(u"1"));
    EXPECT_EQ(read(*beside, u"gone"), of(u"old"));
    EXPECT_EQ(read(*beside, u"b"), std::nullopt);
    EXPECT_EQ(read(*beside, u"blocked"), std::nullopt);
  }

  end_refusing();
  // No commit comes: the timer's retry lands the held batches.
  m_watch.wait_for(*store, false);
  EXPECT_EQ(store->write_failure(), std::nullopt);
  {
    std::lock_guard lock(m_watch.mutex);
    EXPECT_GE(m_watch.changes, 2) << "told when it failed and when it recovered";
  }
  EXPECT_FALSE(store->flush());
  store = open();
  EXPECT_EQ(read(*store, u"a"), notes);
  EXPECT_EQ(read(*store, u"b"), of(u"2"));
  EXPECT_EQ(read(*store, u"blocked"), of(u"3"));
  EXPECT_EQ(read(*store, u"gone"), std::nullopt);
}

TEST_P(KvStoreFailureTest, AFlushTriesWhatIsHeldOnceMoreAndLandsItOnceTheDiskTakesIt) {
  const failing_case c = GetParam();
  {
    auto store = open_watched();
    store->set(of(u"a"), text(of(u"1")));
    store->flush();
    begin_refusing();
    store->set(of(u"a"), text(of(u"2")));
    store->set(of(u"blocked"), text(of(u"2")));
    auto first = store->flush();
    ASSERT_TRUE(first);
    end_refusing();
    // The close's own attempt lands what the earlier one could not.
    EXPECT_FALSE(store->flush());
  }
  auto store = open();
  EXPECT_EQ(read(*store, u"a"), of(u"2"));
  EXPECT_EQ(read(*store, u"blocked"), of(u"2"));
}

TEST_P(KvStoreFailureTest, SetNowAnswersPromptlyWhileTheValueStaysHeld) {
  const failing_case c = GetParam();
  auto store = open_watched();
  EXPECT_TRUE(store->set_now(of(u"settings"), text(of(u"1"))).ok());
  {
    auto beside = open();
    EXPECT_EQ(read(*beside, u"settings"), of(u"1")) << "on disk when set_now returned";
  }
  begin_refusing();
  // What the settings hear: this write failed (or the store fails already), with the text.
  store->set(of(u"blocked"), text(of(u"1")));
  auto refused = store->set_now(of(u"settings"), text(of(u"2")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), c.failure);
  EXPECT_EQ(refused.fault(), kv_write_fault::held) << "held, never refused for good";
  auto again = store->set_now(of(u"settings"), text(of(u"3")));
  ASSERT_FALSE(again.ok()) << "the store fails already";
  EXPECT_EQ(again.message(), c.failure);
  EXPECT_EQ(read(*store, u"settings"), of(u"3"));
  end_refusing();
  m_watch.wait_for(*store, false);
  store = open();
  EXPECT_EQ(read(*store, u"settings"), of(u"3"));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, KvStoreFailureTest,
    ::testing::Values(failing_case{"ATriggerRefusingOneKey", refusal::trigger,
                                   "storage write failed: refused"},
                      failing_case{"AnotherProgramHoldingTheWriteLock", refusal::write_lock,
                                   "storage write failed: database is locked"},
                      failing_case{"AFullDisk", refusal::full_disk,
                                   "storage write failed: No space left on device"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KvStoreTest, ListsTheKeysOfAPrefixWithPendingChangesInCodeUnitOrder) {
  {
    auto store = open();
    for (const auto *key : {u"p:a", u"p:b", u"p:\u00ff", u"q:c", u"p"})
      store->set(of(key), text(of(u"x")));
  }
  auto store = open();
  const lock_holder held(m_database); // the changes below stay pending
  store->remove(of(u"p:a"));
  store->set(of(u"p:\u0100"), text(of(u"y")));
  store->commit();
  store->set(of(u"p:c"), text(of(u"y"))); // not yet committed
  store->remove(of(u"p:never"));
  struct {
    std::u16string prefix;
    std::vector<std::u16string> keys;
  } const cases[] = {
      // U+00FF before U+0100, though their UTF-16LE bytes sort the other way.
      {u"p:", {u"p:b", u"p:c", u"p:\u00ff", u"p:\u0100"}},
      {u"p", {u"p", u"p:b", u"p:c", u"p:\u00ff", u"p:\u0100"}},
      {u"q:", {u"q:c"}},
      {u"r", {}},
  };
  for (const auto &c : cases) {
    auto found = store->keys(of(c.prefix));
    ASSERT_TRUE(found.ok()) << found.message();
    EXPECT_EQ(*found, c.keys);
  }
}

// A VFS over the system's that answers the next `busy_reads` reads of its files with
// SQLITE_BUSY, as a file another program holds would. Its files are the system's own, with the
// read replaced. `after_read` runs on `watched_thread` as a read transaction of that thread ends
// (its shared lock of the log is let go), once.
std::atomic<int> busy_reads = 0;
// A byte of the database file that reads as a bad sector does (EIO); -1: none.
std::atomic<sqlite3_int64> bad_sector = -1;
std::atomic<std::thread::id> watched_thread{};
std::function<void()> after_read;
sqlite3_vfs busy_vfs{};
sqlite3_io_methods busy_methods{};
const sqlite3_io_methods *system_methods = nullptr;

int watched_shm_lock(sqlite3_file *file, int offset, int count, int flags) {
  const int code = system_methods->xShmLock(file, offset, count, flags);
  if (flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED) &&
      watched_thread.load() == std::this_thread::get_id() && after_read) {
    watched_thread = std::thread::id{};
    std::exchange(after_read, nullptr)();
  }
  return code;
}

int busy_read(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset) {
  if (const auto bad = bad_sector.load(); bad >= offset && bad < offset + amount)
    return SQLITE_IOERR_READ;
  if (busy_reads.fetch_sub(1) > 0)
    return SQLITE_BUSY;
  busy_reads = 0;
  return system_methods->xRead(file, out, amount, offset);
}

int busy_open(sqlite3_vfs *vfs, const char *path, sqlite3_file *file, int flags, int *out_flags) {
  auto *system = static_cast<sqlite3_vfs *>(vfs->pAppData);
  const int code = system->xOpen(system, path, file, flags, out_flags);
  if (code != SQLITE_OK || !file->pMethods)
    return code;
  if (!system_methods) {
    system_methods = file->pMethods;
    busy_methods = *system_methods;
    busy_methods.xRead = busy_read;
    busy_methods.xShmLock = watched_shm_lock;
  }
  if (file->pMethods == system_methods)
    file->pMethods = &busy_methods;
  return code;
}

const char *register_busy_vfs() {
  static const char *name = [] {
    sqlite3_vfs *system = sqlite3_vfs_find(nullptr);
    busy_vfs = *system;
    busy_vfs.zName = "orvanta-busy";
    busy_vfs.pAppData = system;
    busy_vfs.xOpen = busy_open;
    sqlite3_vfs_register(&busy_vfs, 0);
    return busy_vfs.zName;
  }();
  return name;
}

TEST_F(KvStoreTest, TellsADamagedValueFromAReadThatFailsForNow) {
  {
    auto store = open();
    store->set(of(u"sound"), text(of(u"ok")));
  }
  // A stored value of an odd byte length, as a torn or foreign write leaves one.
  run_sql(m_database, "INSERT INTO entries (key, value) VALUES (X'6F006400', X'414243')");
  {
    auto store = open();
    auto damaged = store->get(of(u"od"));
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.fault(), kv_read_fault::damaged);
    EXPECT_EQ(damaged.message(), "storage read failed: the stored value is damaged");
    EXPECT_EQ(read(*store, u"sound"), of(u"ok")) << "only that value is unreadable";
  }
  {
    // A damaged page under one value (a bad sector in its overflow chain): that row alone.
    auto store = open();
    store->set(of(u"large"), text(lecture_text(300'000)));
  }
  run_sql(m_database, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // The large value's chain begins after the schema, the table and its key index (pages 1-3,
    // 64 KiB each); its second page becomes what a bad sector reads as.
    std::fstream file(m_database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4 * 65536);
    const std::string garbage(65536, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  {
    auto store = open();
    auto damaged = store->get(of(u"large"));
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.fault(), kv_read_fault::damaged);
    EXPECT_EQ(damaged.message(), "storage read failed: database disk image is malformed");
    EXPECT_EQ(read(*store, u"sound"), of(u"ok")) << "only that value is unreadable";
  }
  kv_options busy;
  busy.vfs = register_busy_vfs();
  {
    // A few refused reads are waited out.
    auto store = open(busy);
    busy_reads = 3;
    EXPECT_EQ(read(*store, u"sound"), of(u"ok"));
    EXPECT_LE(busy_reads, 0) << "the reads were refused";
  }
  {
    // Refused for longer than the read waits: a failure to try again later, never damage.
    auto store = open(busy);
    busy_reads = 1'000'000;
    auto refused = store->get(of(u"sound"));
    busy_reads = 0;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.fault(), kv_read_fault::transient);
    EXPECT_EQ(refused.message(), "storage read failed: database is locked");
  }
}

// What the sqlite3 program, opening the database afresh and closing it, finds under the key "k".
std::string read_with_sqlite3(const fs::path &database) {
  const std::string command =
      "sqlite3 '" + database.string() + "' \"SELECT hex(value) FROM entries WHERE key = X'6B00'\"";
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string found;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof(buffer), pipe.get()))
    found += buffer;
  return found;
}

const std::string damaged_write =
    "storage write failed: the stored value is damaged (database disk image is malformed)";

TEST_F(KvStoreTest, AWriteOverADamagedRowCostsThatKeyAloneAndTheRestLands) {
  store_damaged(u"large");
  std::atomic<int> announced = 0;
  {
    kv_options options;
    options.on_failure_changed = [&announced] { ++announced; };
    auto store = open(std::move(options));
    store->set(of(u"large"), text(of(u"edited")));
    store->set(of(u"a"), text(of(u"A")));
    store->set(of(u"z"), text(of(u"Z")));
    EXPECT_FALSE(store->flush().has_value()) << "nothing is held for the damaged key";
    EXPECT_FALSE(store->write_failure().has_value());
    EXPECT_EQ(store->refused(), (std::vector<kv_refused>{{u"large", damaged_write}}));
    EXPECT_EQ(announced, 1) << "the page hears of the refusal";
    // The value in memory is gone: the read is the disk's, and fails as damaged.
    auto read_back = store->get(of(u"large"));
    ASSERT_FALSE(read_back.ok());
    EXPECT_EQ(read_back.fault(), kv_read_fault::damaged);
    // Later changes are not held back by it, and the settings' write says it was refused.
    store->set(of(u"b"), text(of(u"B")));
    EXPECT_FALSE(store->flush().has_value());
    auto now = store->set_now(of(u"large"), text(of(u"settings")));
    ASSERT_FALSE(now.ok());
    EXPECT_EQ(now.fault(), kv_write_fault::refused);
    EXPECT_EQ(now.message(), damaged_write);
    EXPECT_EQ(store->refused().size(), 1U) << "listed once however often it is refused";
  }
  auto store = open();
  for (const auto &[key, value] :
       {std::pair{u"a", u"A"}, {u"z", u"Z"}, {u"b", u"B"}, {u"sound", u"ok"}})
    EXPECT_EQ(read(*store, key), of(value));
}

TEST_F(KvStoreTest, RemovingADamagedRowSetsItAsideAndItReadsAsAbsentFromThenOn) {
  store_damaged(u"large");
  const std::vector<std::u16string> left = {u"a", u"sound"};
  {
    auto store = open();
    store->remove(of(u"large"));
    store->set(of(u"a"), text(of(u"A")));
    EXPECT_FALSE(store->flush().has_value());
    EXPECT_TRUE(store->refused().empty()) << "a removal set aside is done";
    EXPECT_EQ(read(*store, u"large"), std::nullopt);
    EXPECT_EQ(*store->keys(of(u"")), left);
  }
  auto store = open();
  EXPECT_EQ(read(*store, u"large"), std::nullopt);
  EXPECT_EQ(*store->keys(of(u"")), left);
  EXPECT_EQ(read(*store, u"a"), of(u"A"));
  // Its row is still damaged: a new value cannot replace it, and the key stays absent.
  store->set(of(u"large"), text(of(u"again")));
  EXPECT_FALSE(store->flush().has_value());
  EXPECT_EQ(store->refused(), (std::vector<kv_refused>{{u"large", damaged_write}}));
  EXPECT_EQ(read(*store, u"large"), std::nullopt);
}

TEST_F(KvStoreTest, AFailedReadUnderOneRowWhileTheDiskHasRoomCostsThatKeyAlone) {
  {
    auto store = open();
    store->set(of(u"large"), text(lecture_text(300'000)));
  }
  run_sql(m_database, "PRAGMA wal_checkpoint(TRUNCATE)");
  kv_options options;
  options.vfs = register_busy_vfs();
  bad_sector = 5 * 65536 + 100; // a page of the value's overflow chain, as in store_damaged()
  const struct readable_again {
    ~readable_again() { bad_sector = -1; }
  } readable_again;
  {
    auto store = open(options);
    store->set(of(u"large"), text(of(u"edited")));
    store->set(of(u"a"), text(of(u"A")));
    EXPECT_FALSE(store->flush().has_value());
    EXPECT_EQ(
        store->refused(),
        (std::vector<kv_refused>{
            {u"large", "storage write failed: the stored value is damaged (disk I/O error)"}}));
  }
  bad_sector = -1;
  auto store = open();
  EXPECT_EQ(read(*store, u"a"), of(u"A"));
  EXPECT_EQ(read(*store, u"large"), lecture_text(300'000)) << "the row is as it was";
}

TEST_F(KvStoreTest, ADatabaseLockedAtOpenOpensOnceTheLockGoesAndHoldsWritesUntilThen) {
  {
    auto store = open();
    store->set(of(u"kept"), text(of(u"old")));
  }
  kv_options busy;
  busy.vfs = register_busy_vfs();
  busy.first_retry = std::chrono::milliseconds(20);
  busy.last_retry = std::chrono::milliseconds(100);
  failure_watch watch;
  busy.on_failure_changed = [&watch] { watch.note(); };
  busy_reads = 1'000'000'000; // every read of the file is refused, as under a lock
  const struct let_go {
    ~let_go() { busy_reads = 0; }
  } let_go;
  auto opened = kv_store::open(m_database.string(), busy);
  ASSERT_TRUE(opened.ok()) << "a lock is passing: " << opened.message();
  auto &store = **opened;
  auto refused = store.get(of(u"kept"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.fault(), kv_read_fault::transient);
  EXPECT_EQ(refused.message(), "storage read failed: database is locked");
  EXPECT_FALSE(store.keys(of(u"")).ok());
  store.set(of(u"new"), text(of(u"during")));
  store.commit();
  watch.wait_for(store, true);
  EXPECT_EQ(store.write_failure(), "storage write failed: database is locked");
  EXPECT_EQ(read(store, u"new"), of(u"during")) << "held, and read back";
  busy_reads = 0;
  watch.wait_for(store, false); // the held write lands on its timer
  // The caller's connection is made at a read once the lock is gone (at most once a second).
  while (!store.get(of(u"kept")).ok())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read(store, u"kept"), of(u"old"));
  EXPECT_EQ(*store.keys(of(u"")), (std::vector<std::u16string>{u"kept", u"new"}));
  opened.value().reset();
  EXPECT_EQ(read(*open(), u"new"), of(u"during"));
}

TEST_F(KvStoreTest, KeysSeesAChangeThatLandsWhileTheDiskIsReadAsGetSeesIt) {
  struct {
    const char *name;
    bool set; // the change landing: set the key, else remove it
    bool listed;
  } const cases[] = {{"a key set", true, true}, {"a key removed", false, false}};
  for (const auto &c : cases) {
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    {
      auto store = open();
      store->set(of(u"p:stored"), text(of(u"x")));
      if (!c.set)
        store->set(of(u"p:k"), text(of(u"x")));
    }
    kv_options options;
    options.vfs = register_busy_vfs();
    std::mutex mutex;
    std::condition_variable written;
    int attempts = 0;
    options.on_written = [&] {
      {
        std::lock_guard lock(mutex);
        ++attempts;
      }
      written.notify_all();
    };
    auto store = open(std::move(options));
    std::promise<void> open_gate;
    std::promise<void> entered;
    std::atomic<int> reads = 0;
    // The batch: the key's change and a gated value, so the writer waits inside it.
    if (c.set)
      store->set(of(u"p:k"), text(of(u"y")));
    else
      store->remove(of(u"p:k"));
    store->set(of(u"q:gated"), std::make_unique<gated_text>(
                                   of(u"g"), open_gate.get_future().share(), entered, reads));
    store->commit();
    // Once keys() has read the disk, the batch lands before keys() goes on.
    after_read = [&] {
      open_gate.set_value();
      std::unique_lock lock(mutex);
      written.wait(lock, [&] { return attempts > 0; });
    };
    watched_thread = std::this_thread::get_id();
    auto found = store->keys(of(u"p:"));
    ASSERT_TRUE(found.ok()) << found.message();
    EXPECT_FALSE(after_read) << c.name << ": the batch landed during the read";
    EXPECT_EQ(std::find(found->begin(), found->end(), u"p:k") != found->end(), c.listed) << c.name;
    EXPECT_EQ(read(*store, u"p:k").has_value(), c.listed) << c.name << ": as get() sees it";
    after_read = nullptr;
  }
}

TEST_F(KvStoreTest, AnotherProgramReadingTheDatabaseSeesEveryCommitWhileTheStoreIsOpen) {
  // A program that opens and closes the database must find the store's connections there, or it
  // takes itself for the last one and folds away the log the store still writes to.
  open().reset(); // as the host leaves it before the page opens it
  auto store = open();
  store->set(of(u"k"), text(of(u"A")));
  store->flush();
  EXPECT_EQ(read_with_sqlite3(m_database), "4100\n");
  store->set(of(u"k"), text(of(u"B")));
  store->flush();
  EXPECT_EQ(read_with_sqlite3(m_database), "4200\n");
}

TEST_F(KvStoreTest, RefusesToOpenWhatIsNoDatabase) {
  struct {
    const char *name;
    std::function<void(const fs::path &)> make;
    std::string cause;
  } const cases[] = {
      {"a folder in its place", [](const fs::path &p) { fs::create_directories(p); },
       "Is a directory"},
      {"a file of other data",
       [](const fs::path &p) { std::ofstream(p) << std::string(8192, 'x'); },
       "file is not a database"},
  };
  for (const auto &c : cases) {
    fs::remove_all(m_database);
    c.make(m_database);
    auto store = kv_store::open(m_database.string());
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.message(), "storage open failed: " + m_database.string() + ": " + c.cause)
        << c.name;
  }
}

// A kill at a known point of a write: the child writes `before`, then a batch of `after` values
// of which one is gated; it reports on the pipe when the writer reaches that value (or when the
// batch is on disk) and waits there to be killed.
struct kill_point {
  const char *name;
  int gated; // index of the value the writer is held in; -1: held after the commit
  bool lands;
};
using test::PrintTo;

class reporting_text final : public kv_text {
public:
  reporting_text(code_units value, int pipe) : m_units(std::move(value)), m_pipe(pipe) {}
  [[nodiscard]] text_units units() const override {
    (void)!::write(m_pipe, "w", 1);
    for (;;)
      ::pause();
  }

private:
  code_units m_units;
  int m_pipe;
};

class KvStoreKillTest : public KvStoreTest, public ::testing::WithParamInterface<kill_point> {};

const std::u16string batch_keys[] = {u"index", u"topic-a", u"topic-b"};

TEST_P(KvStoreKillTest, LeavesEveryKeyOfABatchAsBeforeOrAfterNeverAMix) {
  const kill_point point = GetParam();
  // The first value is far larger than SQLite's page cache, so part of the batch is in the log
  // on disk before the kill.
  const auto value = [](int key, int generation) {
    return lecture_text(key == 0 ? 3'000'000 : 200'000, static_cast<std::uint16_t>(generation));
  };
  {
    auto store = open();
    for (int k = 0; k < 3; ++k)
      store->set(of(batch_keys[k]), text(value(k, 1)));
  }
  const auto log_before = log_size();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const int pipe = report[1];
    kv_options options;
    options.on_written = [pipe] {
      (void)!::write(pipe, "d", 1);
      for (;;)
        ::pause();
    };
    auto store = kv_store::open(m_database.string(), std::move(options));
    if (!store)
      ::_exit(2);
    for (int k = 0; k < 3; ++k) {
      auto next = value(k, 2);
      (void)store.value()->set(of(batch_keys[k]), k == point.gated
                                                      ? std::make_unique<reporting_text>(next, pipe)
                                                      : text(std::move(next)));
    }
    store.value()->commit();
    for (;;)
      ::pause();
  }
  ::close(report[1]);
  char said = 0;
  ASSERT_EQ(::read(report[0], &said, 1), 1) << "the child ended before it reached the point";
  ::close(report[0]);
  EXPECT_EQ(said, point.gated < 0 ? 'd' : 'w');
  if (point.gated > 0) {
    EXPECT_GT(log_size(), log_before) << "part of the batch was on disk when the kill came";
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto store = open();
  const int generation = point.lands ? 2 : 1;
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(read(*store, batch_keys[k]), value(k, generation)) << "key " << k;
}

INSTANTIATE_TEST_SUITE_P(Points, KvStoreKillTest,
                         ::testing::Values(kill_point{"BeforeTheFirstValue", 0, false},
                                           kill_point{"AtTheSecondValue", 1, false},
                                           kill_point{"AtTheLastValue", 2, false},
                                           kill_point{"AfterTheCommit", -1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace orvanta
