/*
 * Runs once before the page loads. It opens the database without creating it and, inside one
 * immediate transaction, reads the settings entry and acts on it. A value stored as typed is
 * sealed with the profile's key, and a sealed value that opens is left alone. A sealed value that
 * does not open is moved under a timestamped aside name. When no record remains, set-aside records
 * are tried newest first, and the first that any key at hand opens is resealed as the record.
 * After the commit, the log is truncated if plain text was just sealed, and the older folder's
 * file is removed.
 */
#include "lib/page_secrets.h"

#include "lib/kv_store.h"
#include "lib/sqlite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace orvanta {

namespace {

// unreadable_entry() appends decimal digits to this prefix, and read_aside() matches keys on it.
std::u16string aside_prefix() { return std::u16string(secret_entry) + u"-unreadable-"; }

// The older folder's file name for the entry ("k-" and the key, whose characters need no escape).
std::string legacy_file_name() {
  std::string name = "k-";
  // Each character is narrowed to one byte, which keeps the text as it is only because
  // secret_entry is plain ASCII.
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
  // Keys and values are stored as the raw bytes of their UTF-16 units, so the byte length is twice
  // the unit count.
  sqlite::bind_bytes(upsert->get(), 1, key.data(), key.size() * sizeof(char16_t));
  sqlite::bind_bytes(upsert->get(), 2, value.data(), value.size() * sizeof(std::uint16_t));
  if (sqlite3_step(upsert->get()) != SQLITE_DONE)
    return sqlite::failure("storage write", db);
  return unit{};
}

// A DELETE that matches no row still ends in SQLITE_DONE, so erasing an absent key succeeds.
result<unit> erase_entry(sqlite3 *db, std::u16string_view key) {
  auto erase = sqlite::prepare(db, "DELETE FROM entries WHERE key = ?1", "storage write");
  if (!erase)
    return std::move(erase).take_error();
  sqlite::bind_bytes(erase->get(), 1, key.data(), key.size() * sizeof(char16_t));
  if (sqlite3_step(erase->get()) != SQLITE_DONE)
    return sqlite::failure("storage write", db);
  return unit{};
}

// An odd trailing byte is dropped by the division, so 7 bytes give 3 units. An empty blob may come
// back as a null pointer, which the empty check keeps away from memcpy.
std::vector<std::uint16_t> column_units(sqlite3_stmt *row, int column) {
  const auto *bytes = static_cast<const std::uint8_t *>(sqlite3_column_blob(row, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
  std::vector<std::uint16_t> units(size / sizeof(std::uint16_t));
  if (!units.empty())
    std::memcpy(units.data(), bytes, units.size() * sizeof(std::uint16_t));
  return units;
}

// The entry's value in the caller's transaction; nothing when there is none.
result<std::optional<std::vector<std::uint16_t>>> read_entry(sqlite3 *db) {
  auto read = sqlite::prepare(db, "SELECT value FROM entries WHERE key = ?1", "storage read");
  if (!read)
    return std::move(read).take_error();
  sqlite::bind_bytes(read->get(), 1, secret_entry.data(), secret_entry.size() * sizeof(char16_t));
  const int step = sqlite3_step(read->get());
  // No row means no entry, which is not an error. Any step result other than a row is a failure.
  if (step == SQLITE_DONE)
    return std::optional<std::vector<std::uint16_t>>{};
  if (step != SQLITE_ROW)
    return sqlite::failure("storage read", db);
  return std::optional(column_units(read->get(), 0));
}

struct aside_record {
  std::u16string name;
  std::int64_t time;
  std::vector<std::uint16_t> value;
};

// The records set aside so far, newest first.
result<std::vector<aside_record>> read_aside(sqlite3 *db) {
  const std::u16string prefix = aside_prefix();
  // Keys are blobs, so substr counts bytes, and ?2 is the prefix length in bytes: a prefix of N
  // units is compared on its first 2N bytes.
  auto read = sqlite::prepare(db, "SELECT key, value FROM entries WHERE substr(key, 1, ?2) = ?1",
                              "storage read");
  if (!read)
    return std::move(read).take_error();
  const std::size_t prefix_bytes = prefix.size() * sizeof(char16_t);
  sqlite::bind_bytes(read->get(), 1, prefix.data(), prefix_bytes);
  sqlite3_bind_int64(read->get(), 2, static_cast<sqlite3_int64>(prefix_bytes));
  std::vector<aside_record> records;
  int step = 0;
  while ((step = sqlite3_step(read->get())) == SQLITE_ROW) {
    const auto key = column_units(read->get(), 0);
    std::u16string name(key.begin(), key.end());
    // Names that carry the prefix but no valid time are skipped.
    if (const auto time = unreadable_entry_time(name))
      records.push_back({std::move(name), *time, column_units(read->get(), 1)});
  }
  if (step != SQLITE_DONE)
    return sqlite::failure("storage read", db);
  // Sorting by time, descending, puts the newest set-aside record first.
  std::ranges::sort(records, std::ranges::greater{}, &aside_record::time);
  return records;
}

// The newest set-aside record a key at hand opens becomes the record again, sealed with the
// profile's key; the others stay where they are. Only while there is no record.
result<std::optional<std::int64_t>> reopen_aside(sqlite3 *db, const secrets_keys &keys) {
  auto aside = read_aside(db);
  if (!aside)
    return std::move(aside).take_error();
  // The other keys are asked for lazily, at most once per call, and only when a record fails with
  // the own key and a way to ask exists.
  std::optional<std::vector<sealing_key>> others;
  for (const aside_record &record : *aside) {
    // Only records in the known sealed form are tried; unknown forms stay aside untouched.
    if (!is_sealed(record.value))
      continue;
    auto opened = open_sealed(keys.own, secret_entry, record.value);
    if (!opened && keys.others) {
      if (!others)
        others = keys.others();
      for (const sealing_key &other : *others)
        if ((opened = open_sealed(other, secret_entry, record.value)))
          break;
    }
    if (!opened)
      continue;
    // Resealing with the own key lets the next start open the record with that key alone.
    auto sealed = seal_text(keys.own, secret_entry, *opened);
    if (!sealed)
      return std::move(sealed).take_error();
    if (auto written = write_entry(db, secret_entry, *sealed); !written)
      return std::move(written).take_error();
    if (auto erased = erase_entry(db, record.name); !erased)
      return std::move(erased).take_error();
    // Only the first record that opens is restored. Older ones stay aside, and its own aside copy
    // is erased in the same transaction.
    return std::optional(record.time);
  }
  return std::optional<std::int64_t>{};
}

// What became of the record found; when none is left, a set-aside one may take its place.
result<secrets_outcome> update_record(sqlite3 *db, const sealing_key &key, std::int64_t now_ms) {
  auto value = read_entry(db);
  if (!value)
    return std::move(value).take_error();
  if (!*value)
    return secrets_outcome::nothing_stored;
  const auto &units = **value;
  // A value sealed in either form either opens with this key, or is kept under a new aside name
  // and removed as the record, so the page starts without it.
  if (is_sealed(units) || is_unknown_seal(units)) {
    if (open_sealed(key, secret_entry, units))
      return secrets_outcome::sealed;
    const std::u16string aside = unreadable_entry(now_ms);
    if (auto kept = write_entry(db, aside, units); !kept)
      return std::move(kept).take_error();
    if (auto erased = erase_entry(db, secret_entry); !erased)
      return std::move(erased).take_error();
    return is_sealed(units) ? secrets_outcome::set_aside : secrets_outcome::unknown_form;
  }
  // Any other value is taken as stored as typed and replaced in place by its sealed form.
  auto sealed = seal_text(key, secret_entry, units);
  if (!sealed)
    return std::move(sealed).take_error();
  if (auto written = write_entry(db, secret_entry, *sealed); !written)
    return std::move(written).take_error();
  return secrets_outcome::sealed_now;
}

// Decides and writes, in one transaction; the file is rebuilt afterwards when that is due.
result<secrets_report> update_entry(sqlite3 *db, const secrets_keys &keys, std::int64_t now_ms) {
  auto found = update_record(db, keys.own, now_ms);
  if (!found)
    return std::move(found).take_error();
  secrets_report report{*found, std::nullopt};
  // A record present after the update is never displaced. Only nothing_stored, set_aside and
  // unknown_form go on to try the set-aside records.
  if (*found == secrets_outcome::sealed || *found == secrets_outcome::sealed_now)
    return report;
  auto reopened = reopen_aside(db, keys);
  if (!reopened)
    return std::move(reopened).take_error();
  report.reopened = *reopened;
  return report;
}

} // namespace

std::u16string unreadable_entry(std::int64_t now_ms) {
  std::u16string name = aside_prefix();
  for (const char c : std::to_string(now_ms))
    name += static_cast<char16_t>(c);
  return name;
}

std::optional<std::int64_t> unreadable_entry_time(std::u16string_view name) {
  const std::u16string prefix = aside_prefix();
  // The bounds reject the bare prefix and anything over 18 digits. Eighteen nines is below the
  // int64 maximum of about 9.22e18, so the accumulation below cannot overflow.
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 18)
    return std::nullopt;
  std::int64_t time = 0;
  for (const char16_t c : name.substr(prefix.size())) {
    if (c < u'0' || c > u'9')
      return std::nullopt;
    time = time * 10 + (c - u'0');
  }
  return time;
}

result<secrets_report> seal_page_secrets(const std::string &database, const secrets_keys &keys,
                                         const std::string &legacy_folder, std::int64_t now_ms) {
  const auto failed = [&database](const std::string &reason) {
    return fail("storage seal failed: " + database + ": " + reason);
  };
  // Under another program's lock this fails soon, and the start goes on unsealed this once.
  auto opened = kv_open_database(database, false, kv_options{}.sync);
  if (!opened)
    return std::move(opened).take_error();
  // An open that returned no handle fails with the cause it gave.
  if (!opened->db)
    return failed(opened->cause);
  sqlite3 *db = opened->db.get();
  // IMMEDIATE takes the write lock before the read, so reading, deciding and writing happen in one
  // transaction with no other writer in between.
  if (!sqlite::exec(db, "BEGIN IMMEDIATE", "storage seal"))
    return failed(sqlite3_errmsg(db));
  auto outcome = update_entry(db, keys, now_ms);
  if (!outcome || !sqlite::exec(db, "COMMIT", "storage seal")) {
    // The reason is taken before ROLLBACK can replace the connection's last error. When the update
    // succeeded, the failure was the COMMIT's.
    std::string reason = outcome ? sqlite3_errmsg(db) : outcome.message();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed(reason);
  }
  // Replaced values are zeroed where they lay (the schema's secure delete), but the log still
  // holds pages as they were before: fold it in and empty it.
  if (outcome->found == secrets_outcome::sealed_now &&
      !sqlite::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", "storage seal"))
    return failed(sqlite3_errmsg(db));
  // Its value was taken over when the folder was read; only the database's copy is kept.
  const std::string legacy = legacy_folder + "/" + legacy_file_name();
  // A missing file or a missing folder means there is no older copy, which is not an error.
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return failed(legacy + ": " + std::generic_category().message(errno));
  return outcome;
}

} // namespace orvanta
