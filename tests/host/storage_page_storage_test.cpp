/*
 * Tests how page storage is prepared. prepare_page_storage takes a data folder, copies the older
 * folder's key files into a kv_store database only on the first run, and returns the database
 * path. Each fixture test gets its own temporary folder, and stored() reopens the database to read
 * one key back as UTF-16 code units. legacy_key is checked on its own for how older file names map
 * to keys. The failure cases assert the exact error text, which carries the database path and the
 * system's reason.
 */
#include "lib/kv_store.h"
#include "lib/page_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/mount.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using code_units = std::vector<std::uint16_t>;

code_units of(std::u16string_view text) { return code_units(text.begin(), text.end()); }

// Writes the raw UTF-16 code units in host byte order, two bytes each, with no terminator; this is
// the layout these tests give the older store's files.
void write_file(const fs::path &path, std::u16string_view value) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(value.data()),
             static_cast<std::streamsize>(value.size() * 2));
}

class PageStorageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and separate tests from sharing a
    // folder; remove_all then clears what an earlier crashed run left behind.
    m_data = fs::temp_directory_path() /
             ("orvanta-page-storage-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_data);
    fs::create_directories(m_data);
  }
  void TearDown() override { fs::remove_all(m_data); }

  // Opens the database afresh for each lookup, so the value seen is the one written to disk.
  // Returns nullopt when the key is absent or when the store cannot be opened, and the latter also
  // fails the test.
  std::optional<code_units> stored(std::u16string_view key) {
    auto store = kv_store::open((m_data / page_storage_file).string());
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.message());
    if (!store)
      return std::nullopt;
    auto found = store.value()->get(of(key));
    EXPECT_TRUE(found.ok());
    if (!found || !found->present)
      return std::nullopt;
    const auto units = found->stored.units();
    return code_units(units.begin(), units.end());
  }

  fs::path m_data;
};

// Per these cases, a name is k- followed by the key, where % and four upper-case hex digits stand
// for one UTF-16 code unit. So k-%0025002F keeps 002F as text after the decoded unit, and a lone
// surrogate passes through. A name without the prefix, a short or lower-case escape, or a dot
// yields no key.
TEST(LegacyKeyTest, ReadsBackTheNamesTheOlderStoreGaveItsFiles) {
  struct {
    const char *name;
    std::optional<std::u16string> key;
  } const cases[] = {
      {"k-orvanta-topic-storage", u"orvanta-topic-storage"},
      {"k-", u""},
      {"k-%002E%002E", u".."},
      {"k-%0025002F", u"%002F"},
      {"k-%8BFE%7A0B", u"课程"},
      {"k-%D800", std::u16string(1, char16_t(0xD800))},
      {".tmp-123-4", std::nullopt},
      {"k-%00", std::nullopt},   // cut short
      {"k-%00g0", std::nullopt}, // not hexadecimal
      {"k-%002e", std::nullopt}, // the older store wrote upper case only
      {"k-a.b", std::nullopt},
      {"other", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(legacy_key(c.name), c.key) << c.name;
}

TEST_F(PageStorageTest, TakesOverTheOlderFolderOnceAndLeavesItAsItWas) {
  const fs::path old = m_data / legacy_storage_folder;
  fs::create_directories(old);
  write_file(old / "k-orvanta-topic-storage", u"{\"state\":{\"topics\":[]},\"version\":6}");
  write_file(old / "k-%8BFE%7A0B", u"课程");
  write_file(old / "k-empty", u"");
  write_file(old / ".tmp-77-1", u"half a value");
  std::ofstream(old / "k-odd", std::ios::binary).write("abc", 3); // torn: not taken
  // Names with their sizes, sorted, so the comparison ignores directory order and still catches a
  // file that was added, removed or truncated.
  const auto listing = [&old] {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const auto &entry : fs::directory_iterator(old))
      files.emplace_back(entry.path().filename(), entry.file_size());
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = listing();

  auto path = prepare_page_storage(m_data.string());
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(*path, (m_data / page_storage_file).string());
  EXPECT_EQ(stored(u"orvanta-topic-storage"), of(u"{\"state\":{\"topics\":[]},\"version\":6}"));
  EXPECT_EQ(stored(u"课程"), of(u"课程"));
  // An empty file yields a present but empty value, not an absent one.
  EXPECT_EQ(stored(u"empty"), code_units{});
  EXPECT_EQ(stored(u"odd"), std::nullopt);
  EXPECT_EQ(listing(), before) << "the older folder is left as it was";

  // Once taken over, a value removed later does not come back from the older folder.
  {
    auto store = kv_store::open(*path);
    ASSERT_TRUE(store.ok());
    store.value()->remove(of(u"orvanta-topic-storage"));
  }
  // A second prepare over the same folders must not import again: the removed key stays absent
  // even though its file is still in the older folder.
  ASSERT_TRUE(prepare_page_storage(m_data.string()).ok());
  EXPECT_EQ(stored(u"orvanta-topic-storage"), std::nullopt);
}

TEST_F(PageStorageTest, StartsEmptyWithoutAnOlderFolder) {
  // A plain file where the older folder would be counts as nothing stored, not as an error.
  std::ofstream(m_data / legacy_storage_folder) << "a file, not a folder: nothing was stored";
  ASSERT_TRUE(prepare_page_storage(m_data.string()).ok());
  EXPECT_EQ(stored(u"orvanta-topic-storage"), std::nullopt);
  // Masking with perms::all drops the special bits, so this checks that only the owner may read
  // and write the new database.
  EXPECT_EQ(fs::status(m_data / page_storage_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A second connection holds a write lock through BEGIN IMMEDIATE, and prepare must still succeed
// rather than fail as busy.
TEST_F(PageStorageTest, AnotherProgramsLockAtStartIsPassing) {
  ASSERT_TRUE(prepare_page_storage(m_data.string()).ok());
  const std::string database = (m_data / page_storage_file).string();
  sqlite3 *holder = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Not waited for: the page's store opens the database once the lock goes.
  auto prepared = prepare_page_storage(m_data.string());
  EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.message());
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

// Unmounts however the test ends.
struct mounted_folder {
  std::string path;
  ~mounted_folder() { ::umount(path.c_str()); }
};

TEST_F(PageStorageTest, StorageThatCannotWorkStopsWithTheReason) {
  const std::string database = (m_data / page_storage_file).string();
  // Each expected message joins a fixed prefix, the database path and the system's wording for the
  // failure, so any change to that format fails here.
  struct {
    const char *name;
    std::function<void()> make;
    std::string message;
  } const cases[] = {
      {"a folder in its place", [&] { fs::create_directories(database); },
       "storage open failed: " + database + ": Is a directory"},
      {"a file of other data", [&] { std::ofstream(database) << std::string(8192, 'x'); },
       "storage open failed: " + database + ": file is not a database"},
  };
  for (const auto &c : cases) {
    // Each case starts with no database, so one case's folder or file cannot leak into the next.
    fs::remove_all(database);
    c.make();
    auto prepared = prepare_page_storage(m_data.string());
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.message(), c.message) << c.name;
  }
}

// Runs only as root and only when the mount works. The read-only tmpfs hides the folder's
// contents, so the database file cannot be created.
TEST_F(PageStorageTest, AReadOnlyFolderStopsWithTheReason) {
  // Root writes through permission bits, so a read-only mount stands in for a read-only folder.
  if (::geteuid() != 0 || ::mount("tmpfs", m_data.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "needs root to mount a read-only tmpfs";
  // Made only once the mount has succeeded, so the unmount runs when the test body ends, before
  // TearDown removes the folder underneath.
  const mounted_folder mount{m_data.string()};
  auto prepared = prepare_page_storage(m_data.string());
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.message(), "storage open failed: " + (m_data / page_storage_file).string() +
                                    ": Read-only file system");
}

} // namespace
} // namespace orvanta
