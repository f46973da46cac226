#include "lib/http_runtime.h"

#include "lib/tls_trust.h"

namespace orvanta {

namespace {

// Bounds a wait only for the case of a wake-up that got lost; work never waits for it.
constexpr int idle_poll_ms = 1000;

} // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    settle_openssl_config();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Off the start-up path: the first TLS call waits for it only if it is not done yet.
    preload_trust();
  });
}

http_runtime &shared_http_runtime() {
  static http_runtime runtime;
  return runtime;
}

http_runtime::http_runtime() {
  http_global_init();
  m_multi.reset(curl_multi_init());
}

http_runtime::~http_runtime() { shutdown(); }

void http_runtime::submit(std::unique_ptr<http_transfer> transfer) {
  std::unique_lock lock(m_mutex);
  if (m_stopping || !m_multi) {
    lock.unlock();
    transfer.reset(); // dropped outside the lock: its reply may answer from here
    return;
  }
  m_incoming.push_back(std::move(transfer));
  if (!m_thread.joinable())
    m_thread = std::thread([this] { run(); });
  lock.unlock();
  curl_multi_wakeup(m_multi.get());
}

void http_runtime::shutdown() {
  std::unique_lock lock(m_mutex);
  if (m_stopping)
    return;
  m_stopping = true;
  std::thread thread = std::move(m_thread);
  std::vector<std::unique_ptr<http_transfer>> waiting = std::move(m_incoming);
  lock.unlock();
  m_ended.notify_all();
  if (m_multi)
    curl_multi_wakeup(m_multi.get());
  if (thread.joinable())
    thread.join();
  waiting.clear();
}

void http_runtime::end_running() {
  std::unique_lock lock(m_mutex);
  // Not yet taken by the I/O thread: dropped here, outside the lock (their replies answer).
  std::vector<std::unique_ptr<http_transfer>> waiting = std::move(m_incoming);
  const bool running = !m_stopping && m_thread.joinable();
  const std::uint64_t ticket = ++m_end_asked;
  lock.unlock();
  waiting.clear();
  if (!running)
    return;
  curl_multi_wakeup(m_multi.get());
  lock.lock();
  m_ended.wait(lock, [&] { return m_end_done >= ticket || m_stopping; });
}

void http_runtime::resume_paused() {
  m_resume = true;
  if (m_multi)
    curl_multi_wakeup(m_multi.get());
}

void http_runtime::run() {
  while (take_incoming()) {
    if (m_resume.exchange(false))
      for (auto &[easy, transfer] : m_running)
        transfer->resume();
    int running = 0;
    curl_multi_perform(m_multi.get(), &running);
    reap();
    curl_multi_poll(m_multi.get(), nullptr, 0, idle_poll_ms, nullptr);
  }
  drop_all();
}

bool http_runtime::take_incoming() {
  std::vector<std::unique_ptr<http_transfer>> incoming;
  std::uint64_t end_asked = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping)
      return false;
    // Taken together: whatever waits here came after the last end was asked for.
    incoming.swap(m_incoming);
    end_asked = m_end_asked;
  }
  end_requested(end_asked);
  for (auto &transfer : incoming)
    add(std::move(transfer));
  return true;
}

void http_runtime::add(std::unique_ptr<http_transfer> transfer) {
  CURL *easy = transfer->handle();
  m_running.emplace(easy, std::move(transfer));
  if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK)
    finish(easy, CURLE_FAILED_INIT);
}

void http_runtime::reap() {
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(m_multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    CURL *easy = message->easy_handle;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(m_multi.get(), easy);
    finish(easy, code);
  }
}

void http_runtime::finish(CURL *easy, CURLcode code) {
  for (;;) {
    auto found = m_running.find(easy);
    if (found == m_running.end())
      return;
    if (found->second->finish(code) == http_transfer::next::end) {
      m_running.erase(found);
      return;
    }
    // The transfer set the same handle up again; a handle that can't rejoin ends it.
    if (curl_multi_add_handle(m_multi.get(), easy) == CURLM_OK)
      return;
    code = CURLE_FAILED_INIT;
  }
}

void http_runtime::end_requested(std::uint64_t ticket) {
  {
    std::lock_guard lock(m_mutex);
    if (ticket <= m_end_done)
      return;
  }
  drop_all();
  {
    std::lock_guard lock(m_mutex);
    m_end_done = ticket;
  }
  m_ended.notify_all();
}

void http_runtime::drop_all() {
  for (auto &[easy, transfer] : m_running)
    curl_multi_remove_handle(m_multi.get(), easy);
  m_running.clear();
}

} // namespace orvanta
