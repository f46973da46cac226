#include "lib/page_secrets.h"

#include "lib/kv_store.h"
#include "lib/sqlite.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace orvanta {

namespace {

// The older folder's file name for the entry ("k-" and the key, whose characters need no escape).
std::string legacy_file_name() {
  std::string name = "k-";
  for (const char16_t c : secret_entry)
    name += static_cast<char>(c);
  return name;
}

result<unit> write_entry(sqlite3 *db, std::u16string_view key,
                         std::span<const std::uint16_t> value) {
  auto upsert = sqlite::prepare(db, "INSERT OR REPLACE INTO entries (key, value) VALUES (?1, ?2)",
                                "storage write");
  if (!upsert)
    return std::move(upsert).take_error();
  sqlite::bind_bytes(upsert->get(), 1, key.data(), key.size() * sizeof(char16_t));
  sqlite::bind_bytes(upsert->get(), 2, value.data(), value.size() * sizeof(std::uint16_t));
  if (sqlite3_step(upsert->get()) != SQLITE_DONE)
    return sqlite::failure("storage write", db);
  return unit{};
}

result<unit> erase_entry(sqlite3 *db, std::u16string_view key) {
  auto erase = sqlite::prepare(db, "DELETE FROM entries WHERE key = ?1", "storage write");
  if (!erase)
    return std::move(erase).take_error();
  sqlite::bind_bytes(erase->get(), 1, key.data(), key.size() * sizeof(char16_t));
  if (sqlite3_step(erase->get()) != SQLITE_DONE)
    return sqlite::failure("storage write", db);
  return unit{};
}

// The entry's value in the caller's transaction; nothing when there is none.
result<std::optional<std::vector<std::uint16_t>>> read_entry(sqlite3 *db) {
  auto read = sqlite::prepare(db, "SELECT value FROM entries WHERE key = ?1", "storage read");
  if (!read)
    return std::move(read).take_error();
  sqlite::bind_bytes(read->get(), 1, secret_entry.data(), secret_entry.size() * sizeof(char16_t));
  const int step = sqlite3_step(read->get());
  if (step == SQLITE_DONE)
    return std::optional<std::vector<std::uint16_t>>{};
  if (step != SQLITE_ROW)
    return sqlite::failure("storage read", db);
  const auto *bytes = static_cast<const std::uint8_t *>(sqlite3_column_blob(read->get(), 0));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(read->get(), 0));
  std::vector<std::uint16_t> value(size / sizeof(std::uint16_t));
  if (!value.empty())
    std::memcpy(value.data(), bytes, value.size() * sizeof(std::uint16_t));
  return std::optional(std::move(value));
}

// Decides and writes, in one transaction; the file is rebuilt afterwards when that is due.
result<secrets_outcome> update_entry(sqlite3 *db, const sealing_key &key, std::int64_t now_ms) {
  auto value = read_entry(db);
  if (!value)
    return std::move(value).take_error();
  if (!*value)
    return secrets_outcome::nothing_stored;
  const auto &units = **value;
  if (is_sealed(units)) {
    if (open_sealed(key, secret_entry, units))
      return secrets_outcome::sealed;
    const std::u16string aside = unreadable_entry(now_ms);
    if (auto kept = write_entry(db, aside, units); !kept)
      return std::move(kept).take_error();
    if (auto erased = erase_entry(db, secret_entry); !erased)
      return std::move(erased).take_error();
    return secrets_outcome::set_aside;
  }
  auto sealed = seal_text(key, secret_entry, units);
  if (!sealed)
    return std::move(sealed).take_error();
  if (auto written = write_entry(db, secret_entry, *sealed); !written)
    return std::move(written).take_error();
  return secrets_outcome::sealed_now;
}

} // namespace

std::u16string unreadable_entry(std::int64_t now_ms) {
  std::u16string name(secret_entry);
  name += u"-unreadable-";
  for (const char c : std::to_string(now_ms))
    name += static_cast<char16_t>(c);
  return name;
}

result<secrets_outcome> seal_page_secrets(const std::string &database, const sealing_key &key,
                                          const std::string &legacy_folder, std::int64_t now_ms) {
  const auto failed = [&database](const std::string &reason) {
    return fail("storage seal failed: " + database + ": " + reason);
  };
  auto opened = sqlite::open(database, false);
  if (!opened)
    return std::move(opened).take_error();
  sqlite3 *db = opened->get();
  if (auto schema = kv_prepare_schema(db, kv_options{}.sync); !schema)
    return failed(schema.message());
  if (!sqlite::exec(db, "BEGIN IMMEDIATE", "storage seal"))
    return failed(sqlite3_errmsg(db));
  auto outcome = update_entry(db, key, now_ms);
  if (!outcome || !sqlite::exec(db, "COMMIT", "storage seal")) {
    std::string reason = outcome ? sqlite3_errmsg(db) : outcome.message();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed(reason);
  }
  // Replaced values are zeroed where they lay (the schema's secure delete), but the log still
  // holds pages as they were before: fold it in and empty it.
  if (*outcome == secrets_outcome::sealed_now &&
      !sqlite::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", "storage seal"))
    return failed(sqlite3_errmsg(db));
  // Its value was taken over when the folder was read; only the database's copy is kept.
  const std::string legacy = legacy_folder + "/" + legacy_file_name();
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return failed(legacy + ": " + std::generic_category().message(errno));
  return outcome;
}

} // namespace orvanta
