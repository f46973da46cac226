#include "lib/kv_store.h"
#include "lib/page_secrets.h"
#include "lib/page_storage.h"
#include "lib/sealing.h"
#include "lib/sqlite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using code_units = std::vector<std::uint16_t>;

code_units of(std::u16string_view text) { return code_units(text.begin(), text.end()); }

sealing_key key_of(std::uint8_t fill) {
  sealing_key key{};
  key.fill(fill);
  return key;
}

TEST(SealingTest, OpensExactlyWhatItSealed) {
  std::u16string long_text(100'000, u'x');
  const std::u16string cases[] = {
      u"",
      u"{\"state\":{\"settings\":{\"llmApiKey\":\"sk-1\"}},\"version\":0}",
      u"课程 — 笔记 🎓",
      std::u16string(1, char16_t(0xD800)) + u"lone" + char16_t(0xDC01), // kept unit for unit
      long_text,
  };
  const auto key = key_of(7);
  for (const auto &text : cases) {
    auto sealed = seal_text(key, secret_entry, of(text));
    ASSERT_TRUE(sealed.ok()) << sealed.message();
    EXPECT_TRUE(is_sealed(*sealed));
    auto opened = open_sealed(key, secret_entry, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_EQ(*opened, of(text));
  }
  // A fresh nonce each time: the same text never seals the same way twice.
  EXPECT_NE(*seal_text(key, secret_entry, of(u"same")), *seal_text(key, secret_entry, of(u"same")));
}

TEST(SealingTest, RefusesAnotherKeyAnotherEntryAndEveryChange) {
  const auto key = key_of(1);
  const code_units sealed = *seal_text(key, secret_entry, of(u"{\"tosSecretKey\":\"abc\"}"));
  EXPECT_FALSE(open_sealed(key_of(2), secret_entry, sealed).ok());
  EXPECT_FALSE(open_sealed(key, u"orvanta-ui-storage", sealed).ok());

  const std::size_t body = sealed_prefix.size();
  std::vector<code_units> changed;
  for (const std::size_t at : {body, body + 10, body + 20, sealed.size() - 5, sealed.size() - 1}) {
    code_units copy = sealed;
    copy[at] = copy[at] == u'A' ? u'B' : u'A';
    changed.push_back(copy);
  }
  changed.emplace_back(sealed.begin(), sealed.end() - 4);      // cut short
  changed.emplace_back(sealed.begin(), sealed.begin() + body); // nothing after the prefix
  code_units wide = sealed;
  wide[body + 3] = 0x4E00; // not base64
  changed.push_back(wide);
  for (const auto &copy : changed)
    EXPECT_FALSE(open_sealed(key, secret_entry, copy).ok())
        << std::string(copy.begin() + static_cast<std::ptrdiff_t>(body), copy.end());

  EXPECT_FALSE(is_sealed(of(u"{\"state\":{}}")));
  EXPECT_FALSE(is_sealed(of(u"orvanta-sealed:")));
  EXPECT_FALSE(open_sealed(key, secret_entry, of(u"{\"state\":{}}")).ok());
}

TEST(SealingTest, KeysReadBackOnlyFromTheirOwnText) {
  const auto key = *new_sealing_key();
  EXPECT_EQ(decode_sealing_key(encode_sealing_key(key)), key);
  EXPECT_NE(*new_sealing_key(), key);
  const std::string good = encode_sealing_key(key);
  for (const std::string &bad : {std::string(), good.substr(0, 40), good + "AAAA",
                                 std::string(good).replace(5, 1, "*"), std::string(44, '=')})
    EXPECT_FALSE(decode_sealing_key(bad).has_value()) << bad;
}

class PageSecretsTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_data = fs::temp_directory_path() /
             ("orvanta-page-secrets-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_data);
    fs::create_directories(m_data);
    auto prepared = prepare_page_storage(m_data.string());
    ASSERT_TRUE(prepared.ok()) << prepared.message();
    m_database = *prepared;
  }
  void TearDown() override { fs::remove_all(m_data); }

  // Each value written and committed in turn, as the page would over several sessions.
  void write(std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> values) {
    auto store = kv_store::open(m_database);
    ASSERT_TRUE(store.ok()) << store.message();
    for (const auto &[key, value] : values) {
      ASSERT_TRUE(store.value()->set(of(key), std::make_unique<owned_text>(of(value))).ok());
      store.value()->commit();
      store.value()->flush();
    }
    // Folded into the database file, as a long-used profile's history is.
    auto db = sqlite::open(m_database, false);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(sqlite::exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)", "fold").ok());
  }

  std::optional<code_units> stored(std::u16string_view key) {
    auto store = kv_store::open(m_database);
    EXPECT_TRUE(store.ok());
    if (!store)
      return std::nullopt;
    auto found = store.value()->get(of(key));
    if (!found || !found->present)
      return std::nullopt;
    const auto units = found->stored.units();
    return code_units(units.begin(), units.end());
  }

  // Every file of the database (with its log), as bytes.
  std::string files() {
    std::string bytes;
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
      std::ifstream in(m_database + suffix, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }

  static bool holds(const std::string &bytes, std::u16string_view text) {
    const std::string_view wide(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    return bytes.find(wide) != std::string::npos;
  }

  result<secrets_outcome> seal(const sealing_key &key) {
    return seal_page_secrets(m_database, key, (m_data / legacy_storage_folder).string(), 1234);
  }

  fs::path m_data;
  std::string m_database;
};

TEST_F(PageSecretsTest, SealsAValueStoredAsTypedAndLeavesNoCopyOfItsTextInTheFiles) {
  // An earlier, longer edit (a long prompt) spilled into pages that were freed when it was
  // replaced: freed pages must not keep its text.
  const std::u16string first = u"{\"llmChatSystemPrompt\":\"" + std::u16string(40'000, u'p') +
                               u"\",\"llmApiKey\":\"sk-first-Qv7Lm2\"}";
  constexpr std::u16string_view last = u"{\"llmApiKey\":\"sk-last-Hx3Nw8\"}";
  write({{secret_entry, first},
         {u"orvanta-ui-storage", u"{\"ui\":1}"},
         {secret_entry, last},
         {u"orvanta-topic-storage", u"{\"topics\":[]}"}});
  ASSERT_TRUE(holds(files(), u"sk-last-Hx3Nw8"));
  const fs::path legacy = m_data / legacy_storage_folder;
  fs::create_directories(legacy);
  std::ofstream(legacy / "k-orvanta-model-settings") << "old";
  std::ofstream(legacy / "k-orvanta-ui-storage") << "ui";

  const auto key = key_of(3);
  auto outcome = seal(key);
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(*outcome, secrets_outcome::sealed_now);

  const std::string bytes = files();
  EXPECT_FALSE(holds(bytes, u"sk-first-Qv7Lm2"));
  EXPECT_FALSE(holds(bytes, u"sk-last-Hx3Nw8"));
  const auto sealed = stored(secret_entry);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open_sealed(key, secret_entry, *sealed).value(), of(last));
  EXPECT_EQ(stored(u"orvanta-ui-storage"), of(u"{\"ui\":1}"));
  EXPECT_EQ(stored(u"orvanta-topic-storage"), of(u"{\"topics\":[]}"));
  EXPECT_FALSE(fs::exists(legacy / "k-orvanta-model-settings"));
  EXPECT_TRUE(fs::exists(legacy / "k-orvanta-ui-storage"));

  // The next start finds it sealed and changes nothing.
  EXPECT_EQ(seal(key).value(), secrets_outcome::sealed);
  EXPECT_EQ(stored(secret_entry), sealed);
}

TEST_F(PageSecretsTest, SetsAsideAValueSealedWithAnotherKey) {
  const code_units sealed = *seal_text(key_of(1), secret_entry, of(u"{\"llmApiKey\":\"sk-x\"}"));
  const std::u16string text(sealed.begin(), sealed.end());
  write({{secret_entry, text}});
  EXPECT_EQ(seal(key_of(2)).value(), secrets_outcome::set_aside);
  EXPECT_EQ(stored(secret_entry), std::nullopt);
  EXPECT_EQ(unreadable_entry(1234), u"orvanta-model-settings-unreadable-1234");
  EXPECT_EQ(stored(unreadable_entry(1234)), sealed);
}

TEST_F(PageSecretsTest, LeavesAProfileWithoutSettingsAlone) {
  write({{u"orvanta-ui-storage", u"{}"}});
  EXPECT_EQ(seal(key_of(4)).value(), secrets_outcome::nothing_stored);
  EXPECT_EQ(stored(u"orvanta-ui-storage"), of(u"{}"));
}

} // namespace
} // namespace orvanta
