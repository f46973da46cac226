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
      store.value()->set(of(key), std::make_unique<owned_text>(of(value)));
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

  // A start with `own` as the profile's key and `others` in the keyring besides it.
  result<secrets_report> seal(const sealing_key &own, std::vector<sealing_key> others = {},
                              std::int64_t now_ms = 1234) {
    const secrets_keys keys{own, [this, others = std::move(others)] {
                              ++m_asked_for_others;
                              return others;
                            }};
    return seal_page_secrets(m_database, keys, (m_data / legacy_storage_folder).string(), now_ms);
  }

  // The names of the records set aside, oldest first.
  std::vector<std::int64_t> aside_times() {
    auto db = sqlite::open(m_database, false);
    EXPECT_TRUE(db.ok());
    auto read = sqlite::prepare(db->get(), "SELECT key FROM entries", "read");
    std::vector<std::int64_t> times;
    while (sqlite3_step(read->get()) == SQLITE_ROW) {
      const auto *units = static_cast<const char16_t *>(sqlite3_column_blob(read->get(), 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(read->get(), 0)) / 2;
      if (const auto time = unreadable_entry_time({units, size}))
        times.push_back(*time);
    }
    std::ranges::sort(times);
    return times;
  }

  int m_asked_for_others = 0;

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
  EXPECT_EQ(outcome->found, secrets_outcome::sealed_now);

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
  EXPECT_EQ(seal(key).value().found, secrets_outcome::sealed);
  EXPECT_EQ(stored(secret_entry), sealed);
}

TEST_F(PageSecretsTest, SetsAsideAValueSealedWithAnotherKey) {
  const code_units sealed = *seal_text(key_of(1), secret_entry, of(u"{\"llmApiKey\":\"sk-x\"}"));
  const std::u16string text(sealed.begin(), sealed.end());
  write({{secret_entry, text}});
  EXPECT_EQ(seal(key_of(2)).value().found, secrets_outcome::set_aside);
  EXPECT_EQ(stored(secret_entry), std::nullopt);
  EXPECT_EQ(unreadable_entry(1234), u"orvanta-model-settings-unreadable-1234");
  EXPECT_EQ(stored(unreadable_entry(1234)), sealed);
}

TEST_F(PageSecretsTest, LeavesAProfileWithoutSettingsAlone) {
  write({{u"orvanta-ui-storage", u"{}"}});
  EXPECT_EQ(seal(key_of(4)).value().found, secrets_outcome::nothing_stored);
  EXPECT_EQ(stored(u"orvanta-ui-storage"), of(u"{}"));
}

TEST_F(PageSecretsTest, KeepsAsideAValueSealedInAFormItDoesNotKnowInsteadOfTakingItForText) {
  const std::u16string_view forms[] = {u"orvanta-sealed:2:QUJDREVGR0g=", u"orvanta-sealed:",
                                       u"orvanta-sealed:1x:QUJD"};
  std::int64_t now = 5000;
  for (const auto form : forms) {
    write({{secret_entry, form}});
    EXPECT_TRUE(is_unknown_seal(of(form)));
    EXPECT_FALSE(is_sealed(of(form)));
    EXPECT_EQ(open_sealed(key_of(1), secret_entry, of(form)).message(),
              "the value is sealed in a form this version does not know");
    const auto report = seal(key_of(1), {}, ++now);
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_EQ(report->found, secrets_outcome::unknown_form);
    EXPECT_EQ(report->reopened, std::nullopt);
    EXPECT_EQ(stored(secret_entry), std::nullopt);
    EXPECT_EQ(stored(unreadable_entry(now)), of(form));
  }
  EXPECT_FALSE(is_unknown_seal(of(u"orvanta-sealed")));
  EXPECT_FALSE(is_unknown_seal(*seal_text(key_of(1), secret_entry, of(u"{}"))));
}

TEST(PageSecretsNamesTest, ReadsTheTimeOnlyFromASetAsideName) {
  EXPECT_EQ(unreadable_entry_time(unreadable_entry(1766000000123)), 1766000000123);
  EXPECT_EQ(unreadable_entry_time(unreadable_entry(0)), 0);
  for (const std::u16string_view other :
       {u"orvanta-model-settings", u"orvanta-model-settings-unreadable-",
        u"orvanta-model-settings-unreadable-12a", u"orvanta-model-settings-unreadable--1",
        u"orvanta-ui-storage-unreadable-12",
        u"orvanta-model-settings-unreadable-1234567890123456789"})
    EXPECT_EQ(unreadable_entry_time(other), std::nullopt)
        << std::string(other.begin(), other.end());
}

// What a start does with records set aside earlier, given the key each was sealed with. Keys are
// named by their fill byte: 1 is the profile's, 2 another the keyring holds, 9 one it lost.
struct reopen_case {
  const char *name;
  std::optional<std::uint8_t> record_key; // the record's, or no record; 0: stored as typed
  std::vector<std::pair<std::int64_t, std::uint8_t>> aside; // time set aside, key
  secrets_outcome found;
  std::optional<std::int64_t> reopened;
  std::u16string_view record_after; // what the record opens to with the profile's key
  std::vector<std::int64_t> aside_after;
  int asked_for_others;
};

std::u16string text_of(std::int64_t time) {
  std::u16string text = u"{\"llmApiKey\":\"sk-";
  for (const char c : std::to_string(time))
    text += static_cast<char16_t>(c);
  return text + u"\"}";
}

class ReopenTest : public PageSecretsTest, public ::testing::WithParamInterface<reopen_case> {};

TEST_P(ReopenTest, OpensTheNewestSetAsideRecordAKeyAtHandOpensWhenThereIsNoRecord) {
  const reopen_case &c = GetParam();
  for (const auto &[time, key] : c.aside) {
    const auto sealed = *seal_text(key_of(key), secret_entry, of(text_of(time)));
    write({{unreadable_entry(time), std::u16string(sealed.begin(), sealed.end())}});
  }
  if (c.record_key) {
    const std::u16string record = text_of(1000);
    if (*c.record_key == 0) {
      write({{secret_entry, record}});
    } else {
      const auto sealed = *seal_text(key_of(*c.record_key), secret_entry, of(record));
      write({{secret_entry, std::u16string(sealed.begin(), sealed.end())}});
    }
  }
  const auto report = seal(key_of(1), {key_of(2), key_of(1)}, 9000);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->found, c.found);
  EXPECT_EQ(report->reopened, c.reopened);
  const auto record = stored(secret_entry);
  if (c.record_after.empty()) {
    EXPECT_EQ(record, std::nullopt);
  } else {
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(open_sealed(key_of(1), secret_entry, *record).value(), of(c.record_after));
  }
  EXPECT_EQ(aside_times(), c.aside_after);
  EXPECT_EQ(m_asked_for_others, c.asked_for_others);
}

const std::u16string newest = text_of(300);
const std::u16string older = text_of(200);
const std::u16string present = text_of(1000);

INSTANTIATE_TEST_SUITE_P(PageSecretsTest, ReopenTest,
                         ::testing::Values(reopen_case{"NoRecordAsideWithTheProfilesKey",
                                                       std::nullopt,
                                                       {{300, 1}},
                                                       secrets_outcome::nothing_stored,
                                                       300,
                                                       newest,
                                                       {},
                                                       0},
                                           reopen_case{"NoRecordAsideWithAnotherKeyOfTheKeyring",
                                                       std::nullopt,
                                                       {{300, 2}},
                                                       secrets_outcome::nothing_stored,
                                                       300,
                                                       newest,
                                                       {},
                                                       1},
                                           reopen_case{"TheNewestThatOpensWins",
                                                       std::nullopt,
                                                       {{200, 1}, {300, 2}, {400, 9}},
                                                       secrets_outcome::nothing_stored,
                                                       300,
                                                       newest,
                                                       {200, 400},
                                                       1},
                                           reopen_case{"ARecordSavedSinceIsKept",
                                                       1,
                                                       {{300, 1}},
                                                       secrets_outcome::sealed,
                                                       std::nullopt,
                                                       present,
                                                       {300},
                                                       0},
                                           reopen_case{"ARecordStoredAsTypedSinceIsKept",
                                                       0,
                                                       {{300, 2}},
                                                       secrets_outcome::sealed_now,
                                                       std::nullopt,
                                                       present,
                                                       {300},
                                                       0},
                                           reopen_case{
                                               "ARecordOfALostKeyGoesAsideForAnOlderOneThatOpens",
                                               9,
                                               {{200, 2}},
                                               secrets_outcome::set_aside,
                                               200,
                                               older,
                                               {9000},
                                               1},
                                           reopen_case{"ARecordOfAKeyOfTheKeyringOpensAgainAtOnce",
                                                       2,
                                                       {},
                                                       secrets_outcome::set_aside,
                                                       9000,
                                                       present,
                                                       {},
                                                       1},
                                           reopen_case{"NothingAtHandOpensIt",
                                                       std::nullopt,
                                                       {{300, 9}},
                                                       secrets_outcome::nothing_stored,
                                                       std::nullopt,
                                                       u"",
                                                       {300},
                                                       1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace orvanta
