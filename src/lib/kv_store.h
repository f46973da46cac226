#pragma once

#include "lib/result.h"
#include "lib/sqlite.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace orvanta {

// UTF-16 code units, as the page's strings hold them.
using text_units = std::span<const std::uint16_t>;

// One value on its way to disk. The writer thread reads its units; the store gives it back to
// the thread that handed it in (release_written), because some holders may only be dropped there.
class kv_text {
public:
  virtual ~kv_text() = default;
  [[nodiscard]] virtual text_units units() const = 0;
};

// A value that owns its units.
class owned_text final : public kv_text {
public:
  explicit owned_text(std::vector<std::uint16_t> units) : m_units(std::move(units)) {}
  [[nodiscard]] text_units units() const override { return m_units; }

private:
  std::vector<std::uint16_t> m_units;
};

// A value handed over in pieces, joined into one run of units by the first thread that reads it:
// the writer's, as a rule, so the thread that hands it over never copies it (the page's notes,
// which it holds as the blocks they were built of).
class pieces_text : public kv_text {
public:
  [[nodiscard]] text_units units() const final;

protected:
  // The pieces in order; called once, from any thread.
  [[nodiscard]] virtual std::vector<text_units> pieces() const = 0;

private:
  mutable std::once_flag m_joined_once;
  mutable std::unique_ptr<std::uint16_t[]> m_joined;
  mutable std::size_t m_size = 0;
};

// Units read from the database, filled in place (no zeroing pass over a large value).
struct stored_units {
  std::unique_ptr<std::uint16_t[]> data;
  std::size_t size = 0;
  [[nodiscard]] text_units units() const { return {data.get(), size}; }
};

// What get() found.
struct kv_found {
  bool present = false;
  const kv_text *queued = nullptr; // a value not yet on disk; valid until release_written()
  stored_units stored;
};

// Why a read failed: the stored value itself is unreadable (kept as it is: never a reason to
// rewrite it), or the database could not be read just now (a lock held too long, an I/O error).
enum class kv_read_fault { transient, damaged };

// A read's outcome; a failure says which kind it is.
template <typename T> class kv_read : public result<T> {
public:
  // NOLINTNEXTLINE(google-explicit-constructor): value-like, as result is
  kv_read(T value) : result<T>(std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): value-like, as result is
  kv_read(error failure, kv_read_fault fault = kv_read_fault::transient)
      : result<T>(std::move(failure)), m_fault(fault) {}
  [[nodiscard]] kv_read_fault fault() const { return m_fault; }

private:
  kv_read_fault m_fault = kv_read_fault::transient;
};

// Why set_now() failed: the value is held and tried again (a lock, a full disk, no answer in
// time), or the database refused it for good (its row is damaged) and it was dropped.
enum class kv_write_fault { held, refused };

class kv_write : public result<unit> {
public:
  // NOLINTNEXTLINE(google-explicit-constructor): value-like, as result is
  kv_write(unit done) : result<unit>(done) {}
  // NOLINTNEXTLINE(google-explicit-constructor): value-like, as result is
  kv_write(error failure, kv_write_fault fault = kv_write_fault::held)
      : result<unit>(std::move(failure)), m_fault(fault) {}
  [[nodiscard]] kv_write_fault fault() const { return m_fault; }

private:
  kv_write_fault m_fault = kv_write_fault::held;
};

// A key whose write the database refused for good, and why.
struct kv_refused {
  std::u16string key;
  std::string failure;
  bool operator==(const kv_refused &) const = default;
};

// What a flush left unwritten: the last attempt's failure and the keys it held.
struct kv_unwritten {
  std::string failure;
  std::vector<std::u16string> keys;
};

// How hard each commit insists on reaching the disk (SQLite's `synchronous`).
enum class kv_sync { full, normal };

struct kv_options {
  // Writer thread, after each attempt at a commit: have release_written() called soon on the
  // caller's thread.
  std::function<void()> on_written;
  // Caller's thread, on the first change after a commit(): have commit() called once the
  // caller's current run of changes is over, so that run reaches the disk as one.
  std::function<void()> on_changed;
  // Writer thread, when write_failure() may have changed (a write failed, or everything held
  // after a failure reached the disk).
  std::function<void()> on_failure_changed;
  kv_sync sync = kv_sync::full;
  const char *vfs = nullptr; // tests only: a VFS that watches the writes
  // How long a held batch waits before it is tried again on its own: the first wait, doubled
  // after each failed attempt up to the last.
  std::chrono::milliseconds first_retry{500};
  std::chrono::milliseconds last_retry{5000};
  // How long set_now() waits for its own write before it answers with the failure.
  std::chrono::milliseconds set_now_wait{2000};
};

// The database file's own rules: write-ahead log, durability, the tables. Idempotent. Fails
// with the cause alone; the caller says what failed.
result<unit> kv_prepare_schema(sqlite3 *db, kv_sync sync);

// The page's database as every part that uses it opens it: created if asked, its rules applied,
// a short wait for a lock. `locked`: another program's lock, or a read the disk did not answer,
// kept the rules from being checked (both may pass: the caller may go on and meet it again, or
// try later); `cause` says which.
// What may pass at open (SQLite's code): another program's lock, or a read the disk did not
// answer (a network share, a disk that stalls).
bool kv_passing_at_open(int code);

struct kv_opened {
  sqlite::database db;
  bool locked = false;
  std::string cause;
};
result<kv_opened> kv_open_database(const std::string &path, bool create, kv_sync sync,
                                   const char *vfs = nullptr);

// A synchronous key-value store in one SQLite database. Calls return at once; the changes made
// between two commit() calls form one batch, and one writer thread puts each batch on disk in one
// transaction, so a crash leaves every key of a batch as it was before or as it is after. Batches
// waiting while the writer is busy are merged: only the newest value of a key is written.
//
// A batch the disk refuses is never dropped: it is held, read by get(), merged in order with the
// batches after it and tried again with them (at the next commit and on a timer), so the disk
// always holds the changes up to some commit and nothing accepted is lost while the store is open.
// One exception: a key the database refuses for damage (its row's pages do not read) costs that
// key alone. Its write is dropped and listed by refused(), the rest of the batch lands; a removal
// of such a row sets the row aside instead (it reads as absent from then on).
//
// A database another program holds locked at open is opened later: reads fail as passing until
// then, and writes are held as for any failing batch.
//
// get/set/remove/commit/flush/release_written are called from one thread (the page's).
class kv_store {
public:
  static result<std::unique_ptr<kv_store>> open(const std::string &path, kv_options options = {});
  ~kv_store();
  kv_store(const kv_store &) = delete;
  kv_store &operator=(const kv_store &) = delete;

  // The newest value: a queued or held one, else the stored one.
  kv_read<kv_found> get(text_units key);
  // The keys that begin with `prefix`, as get() sees them (pending changes included), in code
  // unit order.
  kv_read<std::vector<std::u16string>> keys(text_units prefix);
  // Queue the value or the removal. Never fail: a write that fails later is held and retried.
  void set(text_units key, std::unique_ptr<kv_text> value);
  void remove(text_units key);
  // Queues the value, commits and waits for that write alone (the settings, saved by a click that
  // reports its outcome): fails with the failure at once when the store is failing already, else
  // when an attempt fails or set_now_wait passes first. The value stays held either way.
  // A refusal for damage fails with kv_write_fault::refused, and the value is dropped.
  kv_write set_now(text_units key, std::unique_ptr<kv_text> value);

  // The last failed attempt's cause while anything is held after a failure; none once everything
  // held is on disk. Any thread.
  std::optional<std::string> write_failure();
  // The keys committed and not on disk yet (being written, held or queued), in code unit order.
  // Any thread.
  std::vector<std::u16string> unwritten_keys();
  // The keys refused for good since the store opened (and not written since), oldest first. Any
  // thread.
  std::vector<kv_refused> refused();

  // Hands the changes made since the last commit() to the writer as one batch.
  void commit();
  // commit(), then has everything queued or held tried once more now and blocks until that
  // attempt ends: what it could not write, or nothing when all of it is on disk.
  std::optional<kv_unwritten> flush();
  // Drops the values the writer is done with.
  void release_written();

private:
  struct operation {
    std::unique_ptr<kv_text> value; // null: remove the key
  };
  using batch = std::map<std::u16string, operation>;
  struct connection;
  // What one attempt at the held batch did: its outcome, and the keys refused for good (only
  // when the rest landed).
  struct attempt {
    result<unit> outcome = unit{};
    std::vector<kv_refused> refused;
  };
  // The connection with its statements; `locked` when a lock kept it from being made just now.
  static result<std::unique_ptr<connection>>
  connect(const std::string &path, const kv_options &options, bool writer, bool &locked);

  kv_store(std::string path, std::unique_ptr<connection> reader, std::unique_ptr<connection> writer,
           kv_options options);
  void enqueue(text_units key, std::unique_ptr<kv_text> value);
  // The caller's connection, made now if a lock kept it from being made so far.
  result<connection *> reader(int &code);
  // One attempt each; `code` is SQLite's, for the caller's retry of a lock.
  kv_read<kv_found> read_stored(const std::u16string &key, int &code);
  kv_read<std::set<std::u16string>> stored_keys(const std::u16string &prefix, int &code);
  void run_writer();
  void take_queued(); // merges m_queued into m_pending; under m_mutex
  // Records an attempt's outcome, under m_mutex; whether write_failure() or refused() changed.
  bool settle(attempt &done, std::chrono::milliseconds &retry_after);
  attempt write_pending(const batch &changes);
  // One transaction of `changes` without the refused keys, the `aside` removals setting their
  // row aside: its outcome, and the key whose statement failed with that row's damage, if so.
  struct one_try {
    result<unit> outcome = unit{};
    const std::u16string *failed = nullptr;
    std::optional<std::string> damage;
  };
  one_try write_once(const batch &changes, const std::map<std::u16string, std::string> &refused,
                     const std::set<std::u16string> &aside);

  std::string m_path;
  std::unique_ptr<connection> m_reader;                   // caller's thread
  std::chrono::steady_clock::time_point m_next_connect{}; // caller's thread
  std::string m_connect_failure;                          // why the last connect failed
  std::unique_ptr<connection> m_writer;                   // writer thread
  kv_options m_options;
  batch m_open; // changes since the last commit(); caller's thread only

  std::mutex m_mutex;
  std::condition_variable m_wake; // the writer: work or stop
  std::condition_variable m_idle; // flush(), set_now(): an attempt ended
  std::deque<batch> m_queued;     // committed batches not yet tried, oldest first
  std::optional<batch> m_pending; // the batches being written now or held after a failure
  bool m_writing = false;         // an attempt is under way
  bool m_retry_now = false;       // flush(): try what is held without waiting for the timer
  std::uint64_t m_committed = 0;  // batches committed so far
  std::uint64_t m_landed = 0;     // of them, on disk (they land in order)
  std::uint64_t m_in_pending = 0; // of them, in m_pending or landed
  std::uint64_t m_failed_attempts = 0;
  std::optional<std::string> m_failure; // see write_failure()
  std::vector<kv_refused> m_refused;    // see refused()
  std::vector<std::unique_ptr<kv_text>> m_written;
  bool m_stopping = false;
  std::thread m_thread;
};

} // namespace orvanta
