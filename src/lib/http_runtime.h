#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvanta {

// One transfer the runtime drives, on the I/O thread. `finish` is called when the client is done
// with the handle: the transfer either ends or has set the handle up for one more exchange (a
// redirect it follows). A transfer still running at shutdown is destroyed without it.
class http_transfer {
public:
  enum class next { end, again };
  virtual ~http_transfer() = default;
  [[nodiscard]] virtual CURL *handle() const = 0;
  virtual next finish(CURLcode code) = 0;
  // Paused transfers may go on (see `http_runtime::resume_paused`).
  virtual void resume() {}
};

// libcurl's multi interface on one I/O thread: any number of transfers at once, none waiting for
// another. The thread starts with the first transfer.
class http_runtime {
public:
  http_runtime();
  ~http_runtime();
  http_runtime(const http_runtime &) = delete;
  http_runtime &operator=(const http_runtime &) = delete;

  // Thread-safe. After shutdown the transfer is dropped at once.
  void submit(std::unique_ptr<http_transfer> transfer);
  // Drops running transfers and joins the thread; later calls do nothing.
  void shutdown();
  // Thread-safe: asks every running transfer to resume on the I/O thread.
  void resume_paused();
  // Thread-safe, but not from the I/O thread: drops every transfer submitted before it (their
  // replies reject) and returns once they are gone. Transfers submitted after it run as usual.
  void end_running();

private:
  struct multi_deleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
  };

  void run();
  bool take_incoming();
  void add(std::unique_ptr<http_transfer> transfer);
  void reap();
  void finish(CURL *easy, CURLcode code);
  void drop_all();
  void end_requested(std::uint64_t ticket);

  std::unique_ptr<CURLM, multi_deleter> m_multi;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<http_transfer>> m_incoming;               // guarded by m_mutex
  bool m_stopping = false;                                              // guarded by m_mutex
  std::uint64_t m_end_asked = 0;                                        // guarded by m_mutex
  std::uint64_t m_end_done = 0;                                         // guarded by m_mutex
  std::condition_variable m_ended;                                      // with m_mutex
  std::atomic<bool> m_resume{false};                                    // any thread
  std::thread m_thread;                                                 // started under m_mutex
  std::unordered_map<CURL *, std::unique_ptr<http_transfer>> m_running; // I/O thread only
};

// curl_global_init, once; call it before any other thread starts.
void http_global_init();

// The runtime the relays use.
http_runtime &shared_http_runtime();

} // namespace orvanta
