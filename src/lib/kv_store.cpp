#include "lib/kv_store.h"

#include "lib/sqlite.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvanta {

// Values are the code units as they are in memory; fixing the order keeps the format one.
static_assert(std::endian::native == std::endian::little, "stored values are UTF-16LE");

struct kv_store::connection {
  sqlite::database db;
  sqlite::statement read;   // caller's connection
  sqlite::statement upsert; // writer's connection
  sqlite::statement erase;
  sqlite::statement begin;
  sqlite::statement end;
};

namespace {

// The log is folded back into the database once it holds 4 MiB (64 pages), and cut back to that
// size, so a start never has much of it to read or fold.
constexpr const char *wal_fold_pragma = "PRAGMA wal_autocheckpoint = 64";
constexpr const char *wal_limit_pragma = "PRAGMA journal_size_limit = 4194304";
// A replaced value is overwritten with zeros, not left in free pages: the model settings hold the
// credentials, and an edited or re-sealed record must leave no older text in the file. Debian's
// SQLite does so by default; this keeps it so with any build.
constexpr const char *secure_delete_pragma = "PRAGMA secure_delete = ON";
constexpr const char *entries_table =
    "CREATE TABLE IF NOT EXISTS entries (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)";

std::u16string key_of(text_units key) {
  return {reinterpret_cast<const char16_t *>(key.data()), key.size()};
}

// The cause as the system gave it where there is one ("No space left on device"), else SQLite's.
error write_failure(sqlite3 *db) {
  const int code = sqlite3_errcode(db) & 0xFF;
  // SQLite reports a full disk without the system's code.
  const int system = code == SQLITE_FULL ? ENOSPC : sqlite3_system_errno(db);
  if (system != 0 && (code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN))
    return fail("storage write failed: " + std::generic_category().message(system));
  return sqlite::failure("storage write", db);
}

} // namespace

text_units pieces_text::units() const {
  std::call_once(m_joined_once, [this] {
    const auto parts = pieces();
    for (const auto part : parts)
      m_size += part.size();
    m_joined = std::make_unique_for_overwrite<std::uint16_t[]>(m_size);
    std::uint16_t *out = m_joined.get();
    for (const auto part : parts)
      out = std::copy(part.begin(), part.end(), out);
  });
  return {m_joined.get(), m_size};
}

result<unit> kv_prepare_schema(sqlite3 *db, kv_sync sync) {
  const auto cause = [db] { return fail(sqlite3_errmsg(db)); };
  // Large pages: a lecture's record spans a short chain of them, so reading it back is a few
  // large copies rather than thousands of small reads. Takes effect when the file is made.
  if (sqlite3_exec(db, "PRAGMA page_size = 65536", nullptr, nullptr, nullptr) != SQLITE_OK)
    return cause();
  // A log rather than a rollback journal: readers never wait for the writer, and a commit is one
  // append (and one sync).
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &raw, nullptr) != SQLITE_OK)
    return cause();
  const sqlite::statement mode(raw);
  if (sqlite3_step(mode.get()) != SQLITE_ROW)
    return cause();
  const auto *journal = reinterpret_cast<const char *>(sqlite3_column_text(mode.get(), 0));
  if (!journal || std::strcmp(journal, "wal") != 0)
    return fail("the database cannot keep a write-ahead log");
  const char *durability =
      sync == kv_sync::full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  for (const char *sql :
       {durability, wal_fold_pragma, wal_limit_pragma, secure_delete_pragma, entries_table})
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return cause();
  return unit{};
}

result<std::unique_ptr<kv_store::connection>> kv_store::connect(const std::string &path,
                                                                const kv_options &options) {
  auto db = sqlite::open(path, true, options.vfs);
  if (!db)
    return std::move(db).take_error();
  if (auto schema = kv_prepare_schema(db->get(), options.sync); !schema)
    return fail("storage open failed: " + path + ": " + schema.message());
  auto made = std::make_unique<connection>();
  made->db = std::move(db).value();
  return made;
}

result<std::unique_ptr<kv_store>> kv_store::open(const std::string &path, kv_options options) {
  auto reader = connect(path, options);
  if (!reader)
    return std::move(reader).take_error();
  auto writer = connect(path, options);
  if (!writer)
    return std::move(writer).take_error();
  auto read =
      sqlite::prepare(reader.value()->db.get(),
                      "SELECT rowid, length(value) FROM entries WHERE key = ?1", "storage open");
  auto upsert = sqlite::prepare(writer.value()->db.get(),
                                "INSERT INTO entries (key, value) VALUES (?1, ?2) "
                                "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                "storage open");
  auto erase = sqlite::prepare(writer.value()->db.get(), "DELETE FROM entries WHERE key = ?1",
                               "storage open");
  auto begin = sqlite::prepare(writer.value()->db.get(), "BEGIN IMMEDIATE", "storage open");
  auto end = sqlite::prepare(writer.value()->db.get(), "COMMIT", "storage open");
  for (const auto *prepared : {&read, &upsert, &erase, &begin, &end})
    if (!*prepared)
      return error{prepared->message()};
  reader.value()->read = std::move(read).value();
  writer.value()->upsert = std::move(upsert).value();
  writer.value()->erase = std::move(erase).value();
  writer.value()->begin = std::move(begin).value();
  writer.value()->end = std::move(end).value();
  return std::unique_ptr<kv_store>(
      new kv_store(std::move(reader).value(), std::move(writer).value(), std::move(options)));
}

kv_store::kv_store(std::unique_ptr<connection> reader, std::unique_ptr<connection> writer,
                   kv_options options)
    : m_reader(std::move(reader)), m_writer(std::move(writer)), m_options(std::move(options)) {
  m_thread = std::thread([this] { run_writer(); });
}

kv_store::~kv_store() {
  flush();
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
  release_written();
}

result<kv_found> kv_store::get(text_units key) {
  release_written();
  const auto name = key_of(key);
  if (auto it = m_open.find(name); it != m_open.end())
    return kv_found{it->second.value != nullptr, it->second.value.get(), {}};
  {
    std::lock_guard lock(m_mutex);
    // Newest first. NOLINTNEXTLINE(modernize-loop-convert): clang 14 fails on std::views::reverse
    for (auto queued = m_queued.rbegin(); queued != m_queued.rend(); ++queued)
      if (auto it = queued->find(name); it != queued->end())
        return kv_found{it->second.value != nullptr, it->second.value.get(), {}};
    if (m_writing)
      if (auto it = m_writing->find(name); it != m_writing->end())
        return kv_found{it->second.value != nullptr, it->second.value.get(), {}};
  }
  // Nothing is queued for this key, and only this thread queues: the stored value is final.
  return read_stored(name);
}

result<kv_found> kv_store::read_stored(const std::u16string &key) {
  sqlite3 *db = m_reader->db.get();
  sqlite3_stmt *read = m_reader->read.get();
  // One read transaction for the lookup and the blob, so both see the same commit; it ends
  // before this returns, so the writer can always fold its log back into the database.
  if (auto begun = sqlite::exec(db, "BEGIN", "storage read"); !begun)
    return std::move(begun).take_error();
  struct end_read {
    sqlite3 *db;
    ~end_read() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } const end{db};
  const sqlite::reset_on_exit reset(read); // before the commit above
  sqlite::bind_bytes(read, 1, key.data(), key.size() * sizeof(char16_t));
  const int stepped = sqlite3_step(read);
  if (stepped == SQLITE_DONE)
    return kv_found{};
  if (stepped != SQLITE_ROW)
    return sqlite::failure("storage read", db);
  const sqlite3_int64 row = sqlite3_column_int64(read, 0);
  const auto bytes = static_cast<std::size_t>(sqlite3_column_int64(read, 1));
  if (bytes % 2 != 0)
    return fail("storage read failed: the stored value is damaged");
  kv_found found{true, nullptr, {}};
  found.stored.size = bytes / 2;
  if (bytes == 0)
    return found;
  // Straight from the database's pages into the buffer: no copy in between.
  found.stored.data = std::make_unique_for_overwrite<std::uint16_t[]>(found.stored.size);
  sqlite3_blob *blob = nullptr;
  if (sqlite3_blob_open(db, "main", "entries", "value", row, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return sqlite::failure("storage read", db);
  }
  const int code = sqlite3_blob_read(blob, found.stored.data.get(), static_cast<int>(bytes), 0);
  sqlite3_blob_close(blob);
  if (code != SQLITE_OK)
    return sqlite::failure("storage read", db);
  return found;
}

result<unit> kv_store::set(text_units key, std::unique_ptr<kv_text> value) {
  return enqueue(key, std::move(value));
}

result<unit> kv_store::remove(text_units key) { return enqueue(key, nullptr); }

result<unit> kv_store::set_now(text_units key, std::unique_ptr<kv_text> value) {
  // An earlier failure of the key says nothing about this write, which flush() settles.
  (void)enqueue(key, std::move(value));
  flush();
  std::lock_guard lock(m_mutex);
  if (auto it = m_failures.find(key_of(key)); it != m_failures.end())
    return fail(it->second);
  return unit{};
}

result<unit> kv_store::enqueue(text_units key, std::unique_ptr<kv_text> value) {
  release_written();
  auto name = key_of(key);
  std::optional<std::string> last_failure;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_failures.find(name); it != m_failures.end())
      last_failure = it->second;
  }
  const bool first = m_open.empty();
  // A value replaced before it was committed is dropped here, on this thread.
  m_open[std::move(name)].value = std::move(value);
  if (first && m_options.on_changed)
    m_options.on_changed();
  if (last_failure)
    return fail(*last_failure);
  return unit{};
}

void kv_store::commit() {
  if (m_open.empty())
    return;
  {
    std::lock_guard lock(m_mutex);
    m_queued.push_back(std::move(m_open));
  }
  m_open.clear();
  m_wake.notify_one();
}

void kv_store::flush() {
  commit();
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_queued.empty() && !m_writing; });
}

void kv_store::release_written() {
  std::vector<std::unique_ptr<kv_text>> done;
  {
    std::lock_guard lock(m_mutex);
    done.swap(m_written);
  }
}

void kv_store::run_writer() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_queued.empty(); });
    if (m_queued.empty())
      return;
    // Everything waiting goes in one transaction; a newer value of a key replaces an older one.
    batch merged = std::move(m_queued.front());
    m_queued.pop_front();
    for (; !m_queued.empty(); m_queued.pop_front())
      for (auto &[key, op] : m_queued.front()) {
        auto &slot = merged[key];
        if (slot.value)
          m_written.push_back(std::move(slot.value));
        slot.value = std::move(op.value);
      }
    m_writing = std::move(merged);
    lock.unlock();

    const auto outcome = write_batch(*m_writing);

    lock.lock();
    for (auto &[key, op] : *m_writing) {
      if (outcome.ok())
        m_failures.erase(key);
      else
        m_failures[key] = outcome.message();
      if (op.value)
        m_written.push_back(std::move(op.value));
    }
    m_writing.reset();
    lock.unlock();
    m_idle.notify_all();
    if (m_options.on_written)
      m_options.on_written();
    lock.lock();
  }
}

result<unit> kv_store::write_batch(const batch &changes) {
  sqlite3 *db = m_writer->db.get();
  const auto step = [db](sqlite3_stmt *statement) -> result<unit> {
    const sqlite::reset_on_exit reset(statement);
    if (sqlite3_step(statement) != SQLITE_DONE)
      return write_failure(db);
    return unit{};
  };
  if (auto begun = step(m_writer->begin.get()); !begun)
    return begun;
  result<unit> outcome = unit{};
  for (const auto &[key, op] : changes) {
    sqlite3_stmt *statement = op.value ? m_writer->upsert.get() : m_writer->erase.get();
    sqlite::bind_bytes(statement, 1, key.data(), key.size() * sizeof(char16_t));
    if (op.value) {
      const text_units units = op.value->units();
      sqlite::bind_bytes(statement, 2, units.data(), units.size_bytes());
    }
    outcome = step(statement);
    if (!outcome)
      break;
  }
  if (outcome)
    outcome = step(m_writer->end.get());
  // A failed statement or commit leaves nothing of the batch behind.
  if (!outcome && !sqlite3_get_autocommit(db))
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return outcome;
}

} // namespace orvanta
