#pragma once

#include "lib/headers.h"
#include "lib/result.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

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

struct upstream_request {
  std::string url;
  header_set headers;
  std::string body;
  proxy_settings proxies;
};

// Gets the response as the client reads it, on the I/O thread.
class http_receiver {
public:
  virtual ~http_receiver() = default;
  virtual void on_header_line(std::string_view line) = 0;
  virtual void on_body(std::string_view piece) = 0;
};

struct curl_easy_deleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct curl_slist_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// One configured POST: a new handle per call, HTTP/1.1, redirects up to 10, no time-out, the
// compiled-in root authorities only, and no connection shared with another call.
class http_client {
public:
  // Fails with the description of what could not be set up.
  static result<std::unique_ptr<http_client>> build(upstream_request request,
                                                    http_receiver &receiver);
  http_client(const http_client &) = delete;
  http_client &operator=(const http_client &) = delete;

  [[nodiscard]] CURL *handle() const { return m_easy.get(); }
  // The client's description of a failed transfer.
  [[nodiscard]] std::string describe(CURLcode code) const;

private:
  explicit http_client(upstream_request request);
  result<unit> configure(http_receiver &receiver);
  result<unit> set_proxy();

  upstream_request m_request;
  std::unique_ptr<CURL, curl_easy_deleter> m_easy;
  std::unique_ptr<curl_slist, curl_slist_deleter> m_lines;
  char m_error[CURL_ERROR_SIZE] = {};
};

} // namespace orvanta
