#include "lib/kv_store.h"
#include "support/case_name.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <csignal>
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
      ASSERT_TRUE(store->set(of(key), text(value)).ok());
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
    ASSERT_TRUE(
        store->set(of(u"orvanta-topic-notes:a"), std::make_unique<counted_pieces>(parts, asked))
            .ok());
    ASSERT_TRUE(store
                    ->set(of(u"none"),
                          std::make_unique<counted_pieces>(std::vector<code_units>{{}, {}}, asked))
                    .ok());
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
  ASSERT_TRUE(store->set(of(u"a"), text(of(u"1"))).ok());
  ASSERT_TRUE(store->set(of(u"b"), text(of(u"2"))).ok());
  store->flush();
  ASSERT_TRUE(store->remove(of(u"a")).ok());
  EXPECT_EQ(read(*store, u"a"), std::nullopt);
  ASSERT_TRUE(store->remove(of(u"never-stored")).ok());
  store = open();
  EXPECT_EQ(read(*store, u"a"), std::nullopt);
  EXPECT_EQ(read(*store, u"b"), of(u"2"));
}

TEST_F(KvStoreTest, ChangesBetweenCommitsFormOneBatchAnnouncedOnce) {
  int announced = 0;
  kv_options options;
  options.on_changed = [&announced] { ++announced; };
  auto store = open(std::move(options));
  ASSERT_TRUE(store->set(of(u"a"), text(of(u"1"))).ok());
  ASSERT_TRUE(store->set(of(u"b"), text(of(u"2"))).ok());
  ASSERT_TRUE(store->remove(of(u"c")).ok());
  EXPECT_EQ(announced, 1);
  store->commit();
  store->commit(); // nothing new: no empty batch
  ASSERT_TRUE(store->set(of(u"a"), text(of(u"3"))).ok());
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
  ASSERT_TRUE(
      store
          ->set(of(u"k"), std::make_unique<gated_text>(of(u"first"), release.get_future().share(),
                                                       entered, first_reads))
          .ok());
  store->commit();
  entered.get_future().wait(); // the writer is inside the first write now
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(
        store->set(of(u"k"), std::make_unique<counted_text>(of(u"between"), between_reads)).ok());
    store->commit(); // batches waiting behind the writer are merged
  }
  auto newest = std::make_unique<counted_text>(of(u"newest"), last_reads);
  const kv_text *newest_text = newest.get();
  ASSERT_TRUE(store->set(of(u"k"), std::move(newest)).ok());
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

TEST_F(KvStoreTest, AFailedBatchFailsTheNextCallOnEachOfItsKeysAndStoresNoneOfIt) {
  {
    auto store = open();
    ASSERT_TRUE(store->set(of(u"other"), text(of(u"kept"))).ok());
  }
  // The database refuses any write of the key "blocked" (UTF-16LE bytes).
  const auto refuse = [](const char *when) {
    return std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
           " ON entries WHEN NEW.key = X'62006C006F0063006B0065006400' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  };
  run_sql(m_database, refuse("INSERT"));
  run_sql(m_database, refuse("UPDATE"));
  auto store = open();
  ASSERT_TRUE(store->set(of(u"other"), text(of(u"lost with its batch"))).ok());
  ASSERT_TRUE(store->set(of(u"blocked"), text(of(u"1"))).ok());
  store->flush();

  auto next = store->set(of(u"other"), text(of(u"x")));
  ASSERT_FALSE(next.ok()) << "its batch failed as a whole";
  EXPECT_EQ(next.message(), "storage write failed: refused");
  store->flush();
  EXPECT_TRUE(store->set(of(u"other"), text(of(u"y"))).ok()) << "x was written on its own";
  store->flush();

  EXPECT_FALSE(store->set(of(u"blocked"), text(of(u"2"))).ok());
  store->flush();
  run_sql(m_database, "DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE");
  EXPECT_FALSE(store->remove(of(u"blocked")).ok()) << "2 failed as well";
  store->flush();
  EXPECT_TRUE(store->set(of(u"blocked"), text(of(u"4"))).ok()) << "the removal succeeded";
  store = open();
  EXPECT_EQ(read(*store, u"blocked"), of(u"4"));
  EXPECT_EQ(read(*store, u"other"), of(u"y"));
}

TEST_F(KvStoreTest, SetNowAnswersHowItsOwnWriteEnded) {
  { auto store = open(); }
  // As above: the database refuses any write of the key "blocked".
  run_sql(m_database, "CREATE TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.key = "
                      "X'62006C006F0063006B0065006400' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto store = open();
  auto refused = store->set_now(of(u"blocked"), text(of(u"1")));
  ASSERT_FALSE(refused.ok()) << "told at once, not at the key's next write";
  EXPECT_EQ(refused.message(), "storage write failed: refused");

  run_sql(m_database, "DROP TRIGGER refuse");
  EXPECT_TRUE(store->set_now(of(u"blocked"), text(of(u"2"))).ok())
      << "the earlier failure is not this write's";
  store = open();
  EXPECT_EQ(read(*store, u"blocked"), of(u"2"));
}

// Unmounts however the test ends, so the folder can be removed after it.
struct mounted_folder {
  std::string path;
  ~mounted_folder() { ::umount(path.c_str()); }
};

TEST_F(KvStoreTest, KeepsTheLastGoodValueWhenTheDiskIsFull) {
  if (::geteuid() != 0 || ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  const mounted_folder mount{m_folder.string()};
  auto store = open();
  const code_units good = lecture_text(300'000);
  ASSERT_TRUE(store->set(of(u"library"), text(good)).ok());
  store->flush();
  // 1.6 MB of a new value beside the 600 KB stored one do not fit in 2 MiB.
  ASSERT_TRUE(store->set(of(u"library"), text(lecture_text(800'000, 1))).ok());
  store->flush();
  auto refused = store->set(of(u"library"), text(lecture_text(800'000, 2)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "storage write failed: No space left on device");
  store->flush();
  store = open();
  EXPECT_EQ(read(*store, u"library"), good);
  store.reset();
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

TEST_F(KvStoreTest, AnotherProgramReadingTheDatabaseSeesEveryCommitWhileTheStoreIsOpen) {
  // A program that opens and closes the database must find the store's connections there, or it
  // takes itself for the last one and folds away the log the store still writes to.
  open().reset(); // as the host leaves it before the page opens it
  auto store = open();
  ASSERT_TRUE(store->set(of(u"k"), text(of(u"A"))).ok());
  store->flush();
  EXPECT_EQ(read_with_sqlite3(m_database), "4100\n");
  ASSERT_TRUE(store->set(of(u"k"), text(of(u"B"))).ok());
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
      ASSERT_TRUE(store->set(of(batch_keys[k]), text(value(k, 1))).ok());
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
