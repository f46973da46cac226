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

// The file that holds `key`: "k-" and the key with every code unit outside [A-Za-z0-9_-] written
// as "%XXXX", so a key never names a path, ".", "..", a hidden file or a temporary.
result<std::string> kv_file_name(text_units key);

// What get() found.
struct kv_found {
  bool present = false;
  const kv_text *queued = nullptr; // a value not yet on disk; valid until release_written()
  std::vector<std::uint16_t> stored;
};

// A synchronous key-value store backed by one file per key. Calls return at once; one writer
// thread puts each key's newest value on disk (temporary file, fsync, rename, fsync of the
// folder), so a crash leaves the previous complete value or the new one. Values queued while a
// key is being written replace each other: only the newest reaches the disk.
//
// get/set/remove/release_written are called from one thread (the page's).
class kv_store {
public:
  // Opens (and creates) `folder`, removing temporaries left by a crash. `on_written` runs on the
  // writer thread after each write, to have release_written() called soon on the caller's thread.
  static result<std::unique_ptr<kv_store>> open(const std::string &folder,
                                                std::function<void()> on_written = {});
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

  // Blocks until everything queued so far is on disk or has failed.
  void flush();
  // Drops the values the writer is done with.
  void release_written();

private:
  struct operation {
    std::unique_ptr<kv_text> value; // null: remove the key
  };

  kv_store(int folder_fd, std::function<void()> on_written);
  result<unit> enqueue(text_units key, std::unique_ptr<kv_text> value);
  void run_writer();
  result<unit> write_file(const std::string &name, const kv_text &value);
  result<unit> remove_file(const std::string &name);

  int m_folder_fd;
  std::function<void()> m_on_written;
  std::uint64_t m_temp_token;
  std::uint64_t m_temp_counter = 0; // writer thread only

  std::mutex m_mutex;
  std::condition_variable m_wake; // the writer: work or stop
  std::condition_variable m_idle; // flush(): a write finished
  std::map<std::string, operation> m_queued;
  std::deque<std::string> m_order;      // keys of m_queued, oldest first
  std::optional<std::string> m_writing; // the key file being written now
  operation m_writing_op;               // its value; read by get() while the writer holds it
  std::map<std::string, std::string> m_failures; // key file -> message of its last failed write
  std::vector<std::unique_ptr<kv_text>> m_written;
  bool m_stopping = false;
  std::thread m_writer;
};

} // namespace orvanta
