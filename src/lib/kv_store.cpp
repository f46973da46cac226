#include "lib/kv_store.h"

#include "lib/sqlite.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <sys/statvfs.h>

namespace orvanta {

// Values are the code units as they are in memory; fixing the order keeps the format one.
static_assert(std::endian::native == std::endian::little, "stored values are UTF-16LE");

struct kv_store::connection {
  sqlite::database db;
  sqlite::statement read; // caller's connection
  sqlite::statement list_below;
  sqlite::statement list_from;
  sqlite::statement upsert; // writer's connection
  sqlite::statement erase;
  sqlite::statement set_aside;
  sqlite::statement keep;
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
// Keys whose row could not be removed (its pages do not read): they read as absent. A version
// that does not know the table finds the damaged row, as it would have anyway.
constexpr const char *set_aside_table =
    "CREATE TABLE IF NOT EXISTS entries_set_aside (key BLOB PRIMARY KEY NOT NULL) WITHOUT ROWID";
constexpr const char *not_set_aside =
    " AND NOT EXISTS (SELECT 1 FROM entries_set_aside WHERE entries_set_aside.key = entries.key)";

std::u16string key_of(text_units key) {
  return {reinterpret_cast<const char16_t *>(key.data()), key.size()};
}

// A lock held elsewhere (a backup tool, a database browser) is waited for this long per attempt.
// The writer gives up after a second, so the page hears of it soon and the batch is held and tried
// again; each of the reader's waits is shorter, as the page's thread waits for what it reads.
constexpr int writer_busy_wait_ms = 1000;
constexpr int reader_busy_wait_ms = 500;
// Opening waits only briefly: a lock at start is passing, and the window must not wait for it.
constexpr int open_busy_wait_ms = 250;
// While a lock keeps the caller's connection from being made, it is tried at most this often;
// reads in between fail at once rather than hold the page's thread.
constexpr auto reconnect_every = std::chrono::milliseconds(1000);
// A full disk or a failed read under one key's write is that row's damage, not the disk's state,
// while the filesystem has this much room beyond twice the value (the value and its log copy):
// the log is kept to 4 MiB and a commit adds a few pages of the tree to it.
constexpr unsigned long long room_beyond_value = 64ULL * 1024 * 1024;

// A read refused by a lock (another program's write, a checkpoint) is tried again until this
// much time has passed; the page's thread waits for it, so it stays short.
constexpr auto read_retry_for = std::chrono::milliseconds(2000);
constexpr auto read_retry_pause = std::chrono::milliseconds(20);

bool is_lock(int code) {
  code &= 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

const std::string locked_text = "database is locked";

// A read's failure, with damage told apart from a passing state: a damaged page under the row
// is the stored value's fault, never a reason to take the store for empty or to write.
kv_read_fault read_fault(int code) {
  code &= 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB ? kv_read_fault::damaged
                                                         : kv_read_fault::transient;
}

template <typename T> kv_read<T> read_failure(sqlite3 *db, int code) {
  if (read_fault(code) == kv_read_fault::damaged)
    return {fail("storage read failed: database disk image is malformed"), kv_read_fault::damaged};
  return {sqlite::failure("storage read", db), kv_read_fault::transient};
}

// Runs `read` until it ends in something other than a lock, or read_retry_for has passed.
template <typename T, typename Read> kv_read<T> retrying_locks(Read read) {
  const auto until = std::chrono::steady_clock::now() + read_retry_for;
  for (;;) {
    int code = SQLITE_OK;
    auto outcome = read(code);
    if (outcome.ok() || !is_lock(code) || std::chrono::steady_clock::now() >= until)
      return outcome;
    std::this_thread::sleep_for(read_retry_pause);
  }
}

// A key change as keys() needs it: whether the key is set or removed.
using key_change = std::pair<std::u16string, bool>;

// Appends the changes of `changes` to keys that begin with `prefix` (a range of the sorted batch).
template <typename Batch>
void changes_of(std::vector<key_change> &out, const Batch &changes, const std::u16string &prefix) {
  for (auto it = changes.lower_bound(prefix); it != changes.end() && it->first.starts_with(prefix);
       ++it)
    out.emplace_back(it->first, it->second.value != nullptr);
}

// The smallest byte string above every string that begins with `bytes`; none when there is none.
std::optional<std::string> successor(std::string bytes) {
  while (!bytes.empty() && static_cast<unsigned char>(bytes.back()) == 0xFF)
    bytes.pop_back();
  if (bytes.empty())
    return std::nullopt;
  bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) + 1);
  return bytes;
}

bool has_room(const std::string &path, std::size_t value_bytes) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0)
    return false;
  const unsigned long long free = static_cast<unsigned long long>(info.f_bavail) *
                                  static_cast<unsigned long long>(info.f_frsize);
  return free >= room_beyond_value + 2ULL * value_bytes;
}

// A refused statement of one key's write: the failure text when it is that row's damage (its
// pages do not read), none when it is the database's or the disk's state. A full disk or a
// failed read counts as damage only while the disk has room; a failed write or sync never does.
std::optional<std::string> row_damage(sqlite3 *db, const std::string &path,
                                      std::size_t value_bytes) {
  const int code = sqlite3_extended_errcode(db);
  const int primary = code & 0xFF;
  const bool damaged = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  const bool unread_or_full =
      code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ || primary == SQLITE_FULL;
  if (!damaged && !(unread_or_full && has_room(path, value_bytes)))
    return std::nullopt;
  return "storage write failed: the stored value is damaged (" + std::string(sqlite3_errmsg(db)) +
         ")";
}

// The cause as the system gave it where there is one ("No space left on device"), else SQLite's.
error write_refused(sqlite3 *db) {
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
  for (const char *sql : {durability, wal_fold_pragma, wal_limit_pragma, secure_delete_pragma,
                          entries_table, set_aside_table})
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return cause();
  return unit{};
}

bool kv_passing_at_open(int code) { return is_lock(code) || (code & 0xFF) == SQLITE_IOERR; }

result<kv_opened> kv_open_database(const std::string &path, bool create, kv_sync sync,
                                   const char *vfs) {
  int code = SQLITE_OK;
  auto db = sqlite::open(path, create, vfs, &code);
  if (!db && kv_passing_at_open(code))
    return kv_opened{nullptr, true, is_lock(code) ? locked_text : sqlite3_errstr(code)};
  if (!db)
    return std::move(db).take_error();
  sqlite3_busy_timeout(db->get(), open_busy_wait_ms);
  kv_opened opened{std::move(db).value(), false, {}};
  if (auto schema = kv_prepare_schema(opened.db.get(), sync); !schema) {
    const int failed = sqlite3_extended_errcode(opened.db.get());
    if (!kv_passing_at_open(failed))
      return fail("storage open failed: " + path + ": " + schema.message());
    opened.locked = true;
    opened.cause = is_lock(failed) ? locked_text : schema.message();
  }
  return opened;
}

result<std::unique_ptr<kv_store::connection>>
kv_store::connect(const std::string &path, const kv_options &options, bool writer, bool &locked) {
  locked = false;
  auto opened = kv_open_database(path, true, options.sync, options.vfs);
  if (!opened)
    return std::move(opened).take_error();
  if (opened->locked) {
    locked = true;
    return fail(opened->cause);
  }
  auto made = std::make_unique<connection>();
  made->db = std::move(opened->db);
  sqlite3 *db = made->db.get();
  struct wanted {
    sqlite::statement *into;
    std::string sql;
  };
  const std::string listed = "SELECT key FROM entries WHERE key >= ?1";
  const std::vector<wanted> statements =
      writer ? std::vector<wanted>{{&made->upsert,
                                    "INSERT INTO entries (key, value) VALUES (?1, ?2) "
                                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value"},
                                   {&made->erase, "DELETE FROM entries WHERE key = ?1"},
                                   {&made->set_aside,
                                    "INSERT OR IGNORE INTO entries_set_aside (key) VALUES (?1)"},
                                   {&made->keep, "DELETE FROM entries_set_aside WHERE key = ?1"},
                                   {&made->begin, "BEGIN IMMEDIATE"},
                                   {&made->end, "COMMIT"}}
             : std::vector<wanted>{
                   {&made->read,
                    std::string("SELECT rowid, length(value) FROM entries WHERE key = ?1") +
                        not_set_aside},
                   // A range of the key's index, never a scan of the table.
                   {&made->list_below, listed + " AND key < ?2" + not_set_aside},
                   {&made->list_from, listed + not_set_aside}};
  for (const auto &[into, sql] : statements) {
    auto prepared = sqlite::prepare(db, sql, "storage open");
    if (!prepared) {
      locked = kv_passing_at_open(sqlite3_extended_errcode(db));
      return locked ? fail(sqlite3_errmsg(db)) : std::move(prepared).take_error();
    }
    *into = std::move(prepared).value();
  }
  sqlite3_busy_timeout(db, writer ? writer_busy_wait_ms : reader_busy_wait_ms);
  return made;
}

result<std::unique_ptr<kv_store>> kv_store::open(const std::string &path, kv_options options) {
  // A lock at open leaves the connection to be made later; anything else ends the open.
  bool locked = false;
  auto reader = connect(path, options, false, locked);
  if (!reader && !locked)
    return std::move(reader).take_error();
  std::unique_ptr<connection> writer_connection;
  if (reader) {
    auto writer = connect(path, options, true, locked);
    if (!writer && !locked)
      return std::move(writer).take_error();
    if (writer)
      writer_connection = std::move(writer).value();
  }
  return std::unique_ptr<kv_store>(new kv_store(path, reader ? std::move(reader).value() : nullptr,
                                                std::move(writer_connection), std::move(options)));
}

kv_store::kv_store(std::string path, std::unique_ptr<connection> reader,
                   std::unique_ptr<connection> writer, kv_options options)
    : m_path(std::move(path)), m_reader(std::move(reader)), m_writer(std::move(writer)),
      m_options(std::move(options)) {
  m_thread = std::thread([this] { run_writer(); });
}

kv_store::~kv_store() {
  (void)flush();
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
  release_written();
}

kv_read<kv_found> kv_store::get(text_units key) {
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
    if (m_pending)
      if (auto it = m_pending->find(name); it != m_pending->end())
        return kv_found{it->second.value != nullptr, it->second.value.get(), {}};
  }
  // Nothing is queued for this key, and only this thread queues: the stored value is final.
  return retrying_locks<kv_found>([&](int &code) { return read_stored(name, code); });
}

kv_read<std::vector<std::u16string>> kv_store::keys(text_units prefix) {
  release_written();
  const auto start = key_of(prefix);
  // The changes not known to be on disk, oldest first, taken before the disk is read: a batch
  // that lands in between is then both on disk and in this copy, never in neither.
  std::vector<key_change> changes;
  {
    std::lock_guard lock(m_mutex);
    if (m_pending)
      changes_of(changes, *m_pending, start);
    for (const auto &queued : m_queued)
      changes_of(changes, queued, start);
  }
  changes_of(changes, m_open, start);
  auto stored =
      retrying_locks<std::set<std::u16string>>([&](int &code) { return stored_keys(start, code); });
  if (!stored)
    return {error{stored.message()}, stored.fault()};
  std::set<std::u16string> found = std::move(stored).value();
  for (auto &[key, set] : changes)
    if (set)
      found.insert(std::move(key));
    else
      found.erase(key);
  return std::vector<std::u16string>(found.begin(), found.end());
}

result<kv_store::connection *> kv_store::reader(int &code) {
  if (m_reader)
    return m_reader.get();
  // Not retried within one read: the page's thread would wait for the lock.
  code = SQLITE_CANTOPEN;
  const auto now = std::chrono::steady_clock::now();
  if (now < m_next_connect)
    return fail("storage read failed: " + m_connect_failure);
  bool locked = false;
  auto made = connect(m_path, m_options, false, locked);
  if (!made) {
    m_next_connect = now + reconnect_every;
    m_connect_failure = made.message();
    return fail("storage read failed: " + made.message());
  }
  m_reader = std::move(made).value();
  return m_reader.get();
}

kv_read<std::set<std::u16string>> kv_store::stored_keys(const std::u16string &prefix, int &code) {
  auto connected = reader(code);
  if (!connected)
    return {std::move(connected).take_error(), kv_read_fault::transient};
  sqlite3 *db = (*connected)->db.get();
  const std::string from(reinterpret_cast<const char *>(prefix.data()),
                         prefix.size() * sizeof(char16_t));
  const auto below = successor(from);
  sqlite3_stmt *list = below ? (*connected)->list_below.get() : (*connected)->list_from.get();
  const sqlite::reset_on_exit reset(list);
  sqlite::bind_bytes(list, 1, from.data(), from.size());
  if (below)
    sqlite::bind_bytes(list, 2, below->data(), below->size());
  std::set<std::u16string> found;
  for (;;) {
    code = sqlite3_step(list);
    if (code == SQLITE_DONE)
      return found;
    if (code != SQLITE_ROW)
      return read_failure<std::set<std::u16string>>(db, code);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(list, 0));
    const auto *data = static_cast<const char *>(sqlite3_column_blob(list, 0));
    if (size % 2 != 0)
      continue; // no key the page can have written
    std::u16string key(size / 2, u'\0');
    if (size > 0)
      std::memcpy(key.data(), data, size);
    found.insert(std::move(key));
  }
}

kv_read<kv_found> kv_store::read_stored(const std::u16string &key, int &code) {
  auto connected = reader(code);
  if (!connected)
    return {std::move(connected).take_error(), kv_read_fault::transient};
  sqlite3 *db = (*connected)->db.get();
  sqlite3_stmt *read = (*connected)->read.get();
  // One read transaction for the lookup and the blob, so both see the same commit; it ends
  // before this returns, so the writer can always fold its log back into the database.
  code = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return read_failure<kv_found>(db, code);
  struct end_read {
    sqlite3 *db;
    ~end_read() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } const end{db};
  const sqlite::reset_on_exit reset(read); // before the commit above
  sqlite::bind_bytes(read, 1, key.data(), key.size() * sizeof(char16_t));
  code = sqlite3_step(read);
  if (code == SQLITE_DONE)
    return kv_found{};
  if (code != SQLITE_ROW)
    return read_failure<kv_found>(db, code);
  const sqlite3_int64 row = sqlite3_column_int64(read, 0);
  const auto bytes = static_cast<std::size_t>(sqlite3_column_int64(read, 1));
  if (bytes % 2 != 0)
    return {fail("storage read failed: the stored value is damaged"), kv_read_fault::damaged};
  kv_found found{true, nullptr, {}};
  found.stored.size = bytes / 2;
  if (bytes == 0)
    return found;
  // Straight from the database's pages into the buffer: no copy in between.
  found.stored.data = std::make_unique_for_overwrite<std::uint16_t[]>(found.stored.size);
  sqlite3_blob *blob = nullptr;
  code = sqlite3_blob_open(db, "main", "entries", "value", row, 0, &blob);
  if (code != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return read_failure<kv_found>(db, code);
  }
  code = sqlite3_blob_read(blob, found.stored.data.get(), static_cast<int>(bytes), 0);
  sqlite3_blob_close(blob);
  if (code != SQLITE_OK)
    return read_failure<kv_found>(db, code);
  return found;
}

void kv_store::set(text_units key, std::unique_ptr<kv_text> value) {
  enqueue(key, std::move(value));
}

void kv_store::remove(text_units key) { enqueue(key, nullptr); }

kv_write kv_store::set_now(text_units key, std::unique_ptr<kv_text> value) {
  const auto name = key_of(key);
  enqueue(key, std::move(value));
  commit();
  std::unique_lock lock(m_mutex);
  const std::uint64_t mine = m_committed;
  if (m_failure)
    return fail(*m_failure); // held like the rest; waiting would only keep the window still
  // Any attempt that fails from here on holds this write too (batches land in order).
  const std::uint64_t failed_before = m_failed_attempts;
  const bool settled = m_idle.wait_for(lock, m_options.set_now_wait, [&] {
    return m_landed >= mine || m_failed_attempts != failed_before;
  });
  if (m_landed >= mine) {
    // Landed with the key refused: this attempt refused it (a write that lands clears it).
    const auto refused = std::ranges::find(m_refused, name, &kv_refused::key);
    if (refused != m_refused.end())
      return {fail(refused->failure), kv_write_fault::refused};
    return unit{};
  }
  if (settled && m_failure)
    return fail(*m_failure);
  return fail("storage write failed: the disk did not answer in time");
}

std::optional<std::string> kv_store::write_failure() {
  std::lock_guard lock(m_mutex);
  return m_failure;
}

std::vector<std::u16string> kv_store::unwritten_keys() {
  std::set<std::u16string> keys;
  std::lock_guard lock(m_mutex);
  if (m_pending)
    for (const auto &[key, op] : *m_pending)
      keys.insert(key);
  for (const auto &queued : m_queued)
    for (const auto &[key, op] : queued)
      keys.insert(key);
  return {keys.begin(), keys.end()};
}

std::vector<kv_refused> kv_store::refused() {
  std::lock_guard lock(m_mutex);
  return m_refused;
}

void kv_store::enqueue(text_units key, std::unique_ptr<kv_text> value) {
  release_written();
  const bool first = m_open.empty();
  // A value replaced before it was committed is dropped here, on this thread.
  m_open[key_of(key)].value = std::move(value);
  if (first && m_options.on_changed)
    m_options.on_changed();
}

void kv_store::commit() {
  if (m_open.empty())
    return;
  {
    std::lock_guard lock(m_mutex);
    m_queued.push_back(std::move(m_open));
    ++m_committed;
  }
  m_open.clear();
  m_wake.notify_one();
}

std::optional<kv_unwritten> kv_store::flush() {
  commit();
  std::unique_lock lock(m_mutex);
  // A held batch waiting for its timer is tried now; an attempt under way is this flush's, and
  // what is queued is taken by the next one in any case.
  if (m_pending && !m_writing) {
    m_retry_now = true;
    m_wake.notify_one();
  }
  // The writer clears m_retry_now as it starts an attempt, which takes everything queued.
  m_idle.wait(lock, [this] { return !m_retry_now && m_queued.empty() && !m_writing; });
  if (!m_pending)
    return std::nullopt;
  kv_unwritten unwritten{m_failure.value_or("storage write failed"), {}};
  for (const auto &[key, op] : *m_pending)
    unwritten.keys.push_back(key);
  return unwritten;
}

void kv_store::release_written() {
  std::vector<std::unique_ptr<kv_text>> done;
  {
    std::lock_guard lock(m_mutex);
    done.swap(m_written);
  }
}

void kv_store::take_queued() {
  // Oldest first into what is held; a newer value of a key replaces an older one.
  if (!m_pending) {
    m_pending = std::move(m_queued.front());
    m_queued.pop_front();
  }
  for (; !m_queued.empty(); m_queued.pop_front())
    for (auto &[key, op] : m_queued.front()) {
      auto &slot = (*m_pending)[key];
      if (slot.value)
        m_written.push_back(std::move(slot.value));
      slot.value = std::move(op.value);
    }
  m_in_pending = m_committed;
}

bool kv_store::settle(attempt &done, std::chrono::milliseconds &retry_after) {
  const result<unit> &outcome = done.outcome;
  const bool was_failing = m_failure.has_value();
  if (outcome) {
    const std::size_t refused_before = m_refused.size();
    bool refused_changed = false;
    for (auto &entry : *m_pending) {
      if (entry.second.value)
        m_written.push_back(std::move(entry.second.value)); // a refused value is dropped too
      // Written now after all (or refused again, below).
      const std::u16string &key = entry.first;
      if (std::erase_if(m_refused, [&key](const kv_refused &r) { return r.key == key; }) != 0)
        refused_changed = true;
    }
    for (auto &refusal : done.refused)
      m_refused.push_back(std::move(refusal));
    refused_changed = refused_changed || m_refused.size() != refused_before;
    m_pending.reset();
    m_landed = m_in_pending;
    m_failure.reset();
    retry_after = m_options.first_retry;
    return was_failing || refused_changed;
  }
  // Doubled while the failure lasts: a freed disk or a released lock is found within a few
  // seconds, and a lasting failure costs one refused transaction every few seconds.
  retry_after =
      was_failing ? std::min(retry_after * 2, m_options.last_retry) : m_options.first_retry;
  const bool changed = m_failure != outcome.message();
  m_failure = outcome.message();
  ++m_failed_attempts;
  return changed;
}

void kv_store::run_writer() {
  std::unique_lock lock(m_mutex);
  auto retry_after = m_options.first_retry;
  for (;;) {
    // A held batch is tried again with the next commit, when flush() asks, or after retry_after.
    const auto due = [this] { return m_stopping || !m_queued.empty() || m_retry_now; };
    if (m_pending)
      m_wake.wait_for(lock, retry_after, due);
    else
      m_wake.wait(lock, due);
    if (m_stopping && m_queued.empty() && !m_retry_now)
      return;
    if (!m_queued.empty())
      take_queued();
    m_retry_now = false;
    if (!m_pending) {
      m_idle.notify_all();
      continue;
    }
    m_writing = true;
    lock.unlock();

    auto outcome = write_pending(*m_pending);

    lock.lock();
    m_writing = false;
    const bool changed = settle(outcome, retry_after);
    lock.unlock();
    m_idle.notify_all();
    if (m_options.on_written)
      m_options.on_written();
    if (changed && m_options.on_failure_changed)
      m_options.on_failure_changed();
    lock.lock();
  }
}

kv_store::attempt kv_store::write_pending(const batch &changes) {
  if (!m_writer) {
    bool locked = false;
    auto made = connect(m_path, m_options, true, locked);
    if (!made)
      return {fail("storage write failed: " + made.message()), {}};
    m_writer = std::move(made).value();
  }
  // Keys left out of the batch for their row's damage, and removals that set the row aside.
  std::map<std::u16string, std::string> refused;
  std::set<std::u16string> aside;
  for (;;) {
    auto tried = write_once(changes, refused, aside);
    if (tried.outcome) {
      std::vector<kv_refused> told;
      told.reserve(refused.size());
      for (auto &[key, failure] : refused)
        told.push_back({key, std::move(failure)});
      return {unit{}, std::move(told)};
    }
    // The database's or the disk's state: everything is held, the refusals found so far too
    // (they are found again once the rest can land).
    if (!tried.failed || !tried.damage)
      return {std::move(tried.outcome), {}};
    // The rest is tried again at once without that key: a damaged row's removal sets it aside,
    // anything else of it is refused for good. Each round leaves out one more, so this ends.
    const std::u16string &key = *tried.failed;
    if (!changes.at(key).value && !aside.contains(key))
      aside.insert(key);
    else
      refused.emplace(key, std::move(*tried.damage));
  }
}

kv_store::one_try kv_store::write_once(const batch &changes,
                                       const std::map<std::u16string, std::string> &refused,
                                       const std::set<std::u16string> &aside) {
  sqlite3 *db = m_writer->db.get();
  const auto step = [](sqlite3_stmt *statement) {
    const sqlite::reset_on_exit reset(statement);
    return sqlite3_step(statement) == SQLITE_DONE;
  };
  const auto bind_key = [](sqlite3_stmt *statement, const std::u16string &key) {
    sqlite::bind_bytes(statement, 1, key.data(), key.size() * sizeof(char16_t));
  };
  if (!step(m_writer->begin.get()))
    return {write_refused(db), nullptr, std::nullopt};
  one_try tried;
  for (const auto &[key, op] : changes) {
    if (refused.contains(key))
      continue;
    std::size_t bytes = 0;
    bool done = false;
    if (!op.value && aside.contains(key)) {
      bind_key(m_writer->set_aside.get(), key);
      done = step(m_writer->set_aside.get());
    } else {
      sqlite3_stmt *statement = op.value ? m_writer->upsert.get() : m_writer->erase.get();
      bind_key(statement, key);
      if (op.value) {
        const text_units units = op.value->units();
        bytes = units.size_bytes();
        sqlite::bind_bytes(statement, 2, units.data(), bytes);
      }
      // A row written or removed after all is no longer set aside.
      done = step(statement) && (bind_key(m_writer->keep.get(), key), step(m_writer->keep.get()));
    }
    if (!done) {
      tried = {write_refused(db), &key, row_damage(db, m_path, bytes)};
      break;
    }
  }
  if (tried.outcome && !step(m_writer->end.get()))
    tried.outcome = write_refused(db);
  // A failed statement or commit leaves nothing of the batch behind.
  if (!tried.outcome && !sqlite3_get_autocommit(db))
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return tried;
}

} // namespace orvanta
