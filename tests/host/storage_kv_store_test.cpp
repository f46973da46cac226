#include "lib/kv_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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
  if (found.queued) {
    const auto queued = found.queued->units();
    return code_units(queued.begin(), queued.end());
  }
  return found.stored;
}

std::optional<code_units> read(kv_store &store, std::u16string_view key) {
  auto found = store.get(of(key));
  EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.message());
  return found.ok() ? value_of(*found) : std::nullopt;
}

class KvStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() /
               ("orvanta-kv-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  std::unique_ptr<kv_store> open() {
    auto store = kv_store::open(m_folder.string());
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.message());
    return store.ok() ? std::move(store).value() : nullptr;
  }

  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(m_folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_folder;
};

TEST(KvFileNameTest, GivesEveryKeyItsOwnFlatFileName) {
  struct {
    std::u16string key;
    const char *name;
  } cases[] = {
      {u"orvanta-topic-storage", "k-orvanta-topic-storage"},
      {u"", "k-"},
      {u"..", "k-%002E%002E"},
      {u"../../etc/passwd", "k-%002E%002E%002F%002E%002E%002Fetc%002Fpasswd"},
      {u"a/b", "k-a%002Fb"},
      {u"%002F", "k-%0025002F"}, // the escape itself is escaped, so names never collide
      {u"Ab_9", "k-Ab_9"},
      {u"课程", "k-%8BFE%7A0B"},
      {std::u16string(1, u'\0'), "k-%0000"},
      {std::u16string(1, char16_t(0xD800)), "k-%D800"}, // a lone surrogate
  };
  for (const auto &c : cases) {
    auto name = kv_file_name(of(c.key));
    ASSERT_TRUE(name.ok()) << c.name;
    EXPECT_EQ(*name, c.name);
  }
}

TEST(KvFileNameTest, RefusesAKeyTooLongForAFileName) {
  EXPECT_TRUE(kv_file_name(of(std::u16string(253, u'x'))).ok());
  auto name = kv_file_name(of(std::u16string(254, u'x')));
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.message(), "storage key too long");
  EXPECT_FALSE(kv_file_name(of(std::u16string(51, u'课'))).ok());
}

TEST_F(KvStoreTest, ReadsQueuedValuesAtOnceAndStoredOnesAfterReopening) {
  const std::pair<std::u16string, code_units> entries[] = {
      {u"orvanta-topic-storage", lecture_text(3'000'000)},
      {u"empty", {}},
      {u"surrogates", code_units{0xD83D, 'x', 0xDC00, 0xDBFF}}, // lone halves survive unchanged
      {u"中文键", of(u"{\"state\":{},\"version\":0}")},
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
  EXPECT_EQ(fs::file_size(m_folder / "k-orvanta-topic-storage"), 6'000'000u);
}

TEST_F(KvStoreTest, RemovesAKeyAtOnceAndOnDisk) {
  auto store = open();
  ASSERT_TRUE(store->set(of(u"a"), text(of(u"1"))).ok());
  ASSERT_TRUE(store->set(of(u"b"), text(of(u"2"))).ok());
  store->flush();
  ASSERT_TRUE(store->remove(of(u"a")).ok());
  EXPECT_EQ(read(*store, u"a"), std::nullopt);
  ASSERT_TRUE(store->remove(of(u"never-stored")).ok());
  store->flush();
  EXPECT_EQ(files(), std::vector<std::string>{"k-b"});
  store = open();
  EXPECT_EQ(read(*store, u"a"), std::nullopt);
  EXPECT_EQ(read(*store, u"b"), of(u"2"));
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
  entered.get_future().wait(); // the writer is inside the first write now
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(
        store->set(of(u"k"), std::make_unique<counted_text>(of(u"between"), between_reads)).ok());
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

TEST_F(KvStoreTest, AFailedWriteFailsEveryCallOnThatKeyUntilAWriteSucceeds) {
  auto store = open();
  // A folder where the file should go makes the rename fail, even for root.
  fs::create_directories(m_folder / "k-blocked");
  ASSERT_TRUE(store->set(of(u"blocked"), text(of(u"1"))).ok());
  ASSERT_TRUE(store->set(of(u"other"), text(of(u"x"))).ok());
  store->flush();

  auto next = store->set(of(u"blocked"), text(of(u"2")));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.message(), "storage write failed: Is a directory");
  store->flush();
  EXPECT_FALSE(store->remove(of(u"blocked")).ok());
  EXPECT_TRUE(store->set(of(u"other"), text(of(u"y"))).ok()) << "other keys are unaffected";
  store->flush();
  EXPECT_EQ(files(), (std::vector<std::string>{"k-blocked", "k-other"})) << "no temporaries left";

  fs::remove(m_folder / "k-blocked");
  EXPECT_FALSE(store->set(of(u"blocked"), text(of(u"3"))).ok()) << "the removal above failed";
  store->flush();
  EXPECT_TRUE(store->set(of(u"blocked"), text(of(u"4"))).ok());
  store->flush();
  store = open();
  EXPECT_EQ(read(*store, u"blocked"), of(u"4"));
}

// Unmounts however the test ends, so the folder can be removed after it.
struct mounted_folder {
  std::string path;
  ~mounted_folder() { ::umount(path.c_str()); }
};

TEST_F(KvStoreTest, KeepsTheLastGoodValueWhenTheDiskIsFull) {
  fs::create_directories(m_folder);
  if (::geteuid() != 0 || ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  const mounted_folder mount{m_folder.string()};
  auto store = open();
  const code_units good = lecture_text(200'000);
  ASSERT_TRUE(store->set(of(u"library"), text(good)).ok());
  store->flush();
  // 800 KB of a new value beside the 400 KB stored one do not fit in 1 MiB.
  ASSERT_TRUE(store->set(of(u"library"), text(lecture_text(400'000, 1))).ok());
  store->flush();
  auto refused = store->set(of(u"library"), text(lecture_text(400'000, 2)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "storage write failed: No space left on device");
  store->flush();
  store = open();
  EXPECT_EQ(read(*store, u"library"), good);
  EXPECT_EQ(files(), std::vector<std::string>{"k-library"});
  store.reset();
}

TEST_F(KvStoreTest, OpeningRemovesTemporariesLeftByACrash) {
  fs::create_directories(m_folder);
  std::ofstream(m_folder / ".tmp-123-4") << "half a value";
  std::ofstream(m_folder / "k-kept", std::ios::binary).write("a\0", 2);
  auto store = open();
  EXPECT_EQ(files(), std::vector<std::string>{"k-kept"});
  EXPECT_EQ(read(*store, u"kept"), of(u"a"));
  EXPECT_EQ(fs::status(m_folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(KvStoreTest, AKillInTheMiddleOfWritingLeavesAWholeValue) {
  const code_units small = lecture_text(10, 1);
  const code_units large = lecture_text(4'000'000, 2);
  {
    auto store = open();
    ASSERT_TRUE(store->set(of(u"library"), text(small)).ok());
  }
  int cut_short = 0; // rounds killed while a temporary was being written
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrites the value as fast as it can until it is killed.
      auto store = kv_store::open(m_folder.string());
      for (int i = 0;; ++i) {
        (void)store.value()->set(of(u"library"), text(i % 2 ? small : large));
        store.value()->flush();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (const auto &name : files())
      cut_short += name.starts_with(".tmp-") ? 1 : 0;
    auto store = open();
    const auto value = read(*store, u"library");
    ASSERT_TRUE(value == small || value == large)
        << "round " << round << ": " << (value ? value->size() : 0) << " units";
    EXPECT_EQ(files(), std::vector<std::string>{"k-library"});
  }
  EXPECT_GT(cut_short, 0) << "no kill landed inside a write";
}

} // namespace
} // namespace orvanta
