#pragma once

#include "lib/result.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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

// How hard each commit insists on reaching the disk (SQLite's `synchronous`).
enum class kv_sync { full, normal };

struct kv_options {
  // Writer thread, after each commit: have release_written() called soon on the caller's thread.
  std::function<void()> on_written;
  // Caller's thread, on the first change after a commit(): have commit() called once the
  // caller's current run of changes is over, so that run reaches the disk as one.
  std::function<void()> on_changed;
  kv_sync sync = kv_sync::full;
  const char *vfs = nullptr; // tests only: a VFS that watches the writes
};

// The database file's own rules: write-ahead log, durability, the one table. Idempotent. Fails
// with the cause alone; the caller says what failed.
result<unit> kv_prepare_schema(sqlite3 *db, kv_sync sync);

// A synchronous key-value store in one SQLite database. Calls return at once; the changes made
// between two commit() calls form one batch, and one writer thread puts each batch on disk in one
// transaction, so a crash leaves every key of a batch as it was before or as it is after. Batches
// waiting while the writer is busy are merged: only the newest value of a key is written.
//
// get/set/remove/commit/flush/release_written are called from one thread (the page's).
class kv_store {
public:
  static result<std::unique_ptr<kv_store>> open(const std::string &path, kv_options options = {});
  ~kv_store();
  kv_store(const kv_store &) = delete;
  kv_store &operator=(const kv_store &) = delete;

  // The newest value: a queued one, else the stored one.
  result<kv_found> get(text_units key);
  // Queues the value. Fails while the key's last finished write failed (the value is queued all
  // the same, so the next write that succeeds stores the newest value).
  result<unit> set(text_units key, std::unique_ptr<kv_text> value);
  // Queues the removal; fails like set().
  result<unit> remove(text_units key);
  // Queues the value and flush()es: fails as that very write failed, so the caller can tell the
  // user at once (the settings) instead of at the key's next write.
  result<unit> set_now(text_units key, std::unique_ptr<kv_text> value);

  // Hands the changes made since the last commit() to the writer as one batch.
  void commit();
  // commit(), then blocks until everything queued so far is on disk or has failed.
  void flush();
  // Drops the values the writer is done with.
  void release_written();

private:
  struct operation {
    std::unique_ptr<kv_text> value; // null: remove the key
  };
  using batch = std::map<std::u16string, operation>;
  struct connection;
  static result<std::unique_ptr<connection>> connect(const std::string &path,
                                                     const kv_options &options);

  kv_store(std::unique_ptr<connection> reader, std::unique_ptr<connection> writer,
           kv_options options);
  result<unit> enqueue(text_units key, std::unique_ptr<kv_text> value);
  result<kv_found> read_stored(const std::u16string &key);
  void run_writer();
  result<unit> write_batch(const batch &changes);

  std::unique_ptr<connection> m_reader; // caller's thread
  std::unique_ptr<connection> m_writer; // writer thread
  kv_options m_options;
  batch m_open; // changes since the last commit(); caller's thread only

  std::mutex m_mutex;
  std::condition_variable m_wake;                   // the writer: work or stop
  std::condition_variable m_idle;                   // flush(): a batch finished
  std::deque<batch> m_queued;                       // committed batches, oldest first
  std::optional<batch> m_writing;                   // the batch being written now; read by get()
  std::map<std::u16string, std::string> m_failures; // key -> message of its last failed write
  std::vector<std::unique_ptr<kv_text>> m_written;
  bool m_stopping = false;
  std::thread m_thread;
};

} // namespace orvanta
