#pragma once

#include "lib/byte_budget.h"
#include "lib/headers.h"
#include "lib/result.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// A proxy setting and the environment variable it came from (named in errors, never the value).
struct proxy_entry {
  std::string variable;
  std::string value;
};

struct proxy_settings {
  proxy_entry http;
  proxy_entry https;
  proxy_entry all;
  std::string no_proxy;
};

// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, each upper case first, then lower case. Read
// by us: the client itself ignores upper-case HTTP_PROXY.
proxy_settings proxy_settings_from_env();

// The proxy a request to `url` goes through, or nullptr for none (NO_PROXY is the client's).
const proxy_entry *proxy_for(const proxy_settings &proxies, std::string_view url);

// TCP keep-alive probes: a peer that vanished ends the call as a failure; a live one that is
// merely slow answers the probes and is never cut.
struct keepalive_settings {
  long idle_seconds = 60;
  long interval_seconds = 15;
};

// A request body, whole or in the pieces it arrived in: a large one is sent a piece at a time
// rather than joined, so it is never held twice. Its bytes stay counted in the budget of its hold
// until the body is gone, that is until its call has ended.
class request_body {
public:
  request_body() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a text is a body
  request_body(std::string whole, budget_hold hold = {})
      : m_size(whole.size()), m_hold(std::move(hold)) {
    m_pieces.push_back(std::move(whole));
  }
  explicit request_body(std::vector<std::string> pieces, budget_hold hold = {});

  [[nodiscard]] std::size_t size() const { return m_size; }
  [[nodiscard]] const std::vector<std::string> &pieces() const { return m_pieces; }
  // Up to `room` bytes from `offset` into `out`; the count copied (0 at the end).
  std::size_t copy(std::size_t offset, char *out, std::size_t room) const;

private:
  std::vector<std::string> m_pieces;
  std::size_t m_size = 0;
  budget_hold m_hold;
};

struct upstream_request {
  std::string url;
  header_set headers;
  request_body body;
  proxy_settings proxies;
  keepalive_settings keepalive{};
  // A transfer that sends and receives nothing for this long fails (0: never); see stall_clock.
  long stall_seconds = 0;
};

// What the receiver wants done with a body piece.
enum class body_action {
  take,  // consumed
  pause, // not consumed: the client holds it and stops reading until resumed
  stop,  // end the transfer (it fails as a write error)
};

// Gets the response as the client reads it, on the I/O thread.
class http_receiver {
public:
  virtual ~http_receiver() = default;
  virtual void on_header_line(std::string_view line) = 0;
  virtual body_action on_body(std::string_view piece) = 0;
};

// When a transfer last moved a byte, either way: it has stalled only once no byte was sent or
// received for the whole stall. A rate averaged over the stall would cut an upstream that sends a
// keep-alive byte now and then, which is alive.
class stall_clock {
public:
  using clock = std::chrono::steady_clock;

  stall_clock(long seconds, clock::time_point now) : m_seconds(seconds), m_moved_at(now) {}

  // Takes the counts of bytes sent and received so far; true once neither changed for the stall.
  [[nodiscard]] bool stalled(clock::time_point now, std::uint64_t sent, std::uint64_t received);
  // Starts the stall over, e.g. while the transfer is held back on our side rather than the
  // upstream's.
  void restart(clock::time_point now) { m_moved_at = now; }

private:
  std::chrono::seconds m_seconds;
  clock::time_point m_moved_at;
  std::uint64_t m_sent = 0;
  std::uint64_t m_received = 0;
};

struct curl_easy_deleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct curl_slist_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

class trust_store;

// One configured POST: a new handle per call, HTTP/1.1, no time-out but the stall's (checked by
// stall_clock on the client's progress calls, which come about once a second when idle), the root
// authorities only (one store shared by all handles), and no connection shared with another
// call. The client follows no redirect itself: its owner decides and calls `redirect`.
class http_client {
public:
  // Fails with the description of what could not be set up.
  static result<std::unique_ptr<http_client>> build(upstream_request request,
                                                    http_receiver &receiver);
  http_client(const http_client &) = delete;
  http_client &operator=(const http_client &) = delete;
  ~http_client();

  [[nodiscard]] CURL *handle() const { return m_easy.get(); }
  [[nodiscard]] const std::string &url() const { return m_request.url; }
  [[nodiscard]] long stall_seconds() const { return m_request.stall_seconds; }
  // Whether the transfer was ended for moving no byte for the stall.
  [[nodiscard]] bool stalled() const { return m_stalled; }
  // The client's description of a failed transfer.
  [[nodiscard]] std::string describe(CURLcode code) const;
  // Sets the handle up for the next exchange of a redirect to `url` on the same origin: the same
  // headers, and the body again unless `as_get`.
  result<unit> redirect(std::string url, bool as_get);
  // Whether the last body piece was held back, and going on after that (I/O thread only).
  [[nodiscard]] bool paused() const { return m_paused; }
  void resume();

private:
  explicit http_client(upstream_request request);
  result<unit> configure(http_receiver &receiver);
  result<unit> set_body();
  result<unit> set_proxy();
  static size_t on_write(char *data, size_t size, size_t count, void *user);
  static size_t on_read(char *data, size_t size, size_t count, void *user);
  static int on_seek(void *user, curl_off_t offset, int origin);
  static size_t on_header(char *data, size_t size, size_t count, void *user);
  static int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent);

  upstream_request m_request;
  http_receiver *m_receiver = nullptr;
  std::shared_ptr<const trust_store> m_trust;
  std::unique_ptr<CURL, curl_easy_deleter> m_easy;
  std::unique_ptr<curl_slist, curl_slist_deleter> m_lines;
  bool m_paused = false;
  std::size_t m_sent = 0; // how far a body in pieces has been read
  stall_clock m_stall;
  std::uint64_t m_received = 0; // head and body bytes the client handed over
  bool m_stalled = false;
  char m_error[CURL_ERROR_SIZE] = {};
};

// Scheme, host and port of `url` (default ports filled in, names lower case), or "" when it does
// not parse. Two URLs of the same origin give the same text.
std::string origin_of(const std::string &url);

// `location` resolved against `base` as the client would follow it, or "" when it does not parse.
std::string resolve_location(const std::string &base, std::string_view location);

} // namespace orvanta
