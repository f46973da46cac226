#include "lib/http_client.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

extern "C" const unsigned char orvanta_ca_bundle[];
extern "C" const unsigned char orvanta_ca_bundle_end[];

namespace orvanta {

namespace {

std::string env_value(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

proxy_entry env_pair(std::string_view upper) {
  const std::string name(upper);
  if (std::string value = env_value(name); !value.empty())
    return {name, std::move(value)};
  const std::string lower = to_lower_ascii(upper);
  return {lower, env_value(lower)};
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
  static_cast<http_receiver *>(user)->on_header_line({data, size * count});
  return size * count;
}

size_t on_write(char *data, size_t size, size_t count, void *user) {
  static_cast<http_receiver *>(user)->on_body({data, size * count});
  return size * count;
}

bool is_proxy_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> known{"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  return std::ranges::find(known, scheme) != known.end();
}

// Checks a proxy address the way the client will read it, so a bad one fails at build time.
bool is_proxy_address(const std::string &address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char *scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return false;
  const bool known = is_proxy_scheme(to_lower_ascii(scheme));
  curl_free(scheme);
  return known;
}

} // namespace

proxy_settings proxy_settings_from_env() {
  proxy_settings settings{
      env_pair("HTTP_PROXY"), env_pair("HTTPS_PROXY"), env_pair("ALL_PROXY"), {}};
  settings.no_proxy = env_pair("NO_PROXY").value;
  return settings;
}

const proxy_entry *proxy_for(const proxy_settings &proxies, std::string_view url) {
  const bool secure = to_lower_ascii(url.substr(0, 6)) == "https:";
  const proxy_entry &own = secure ? proxies.https : proxies.http;
  if (!own.value.empty())
    return &own;
  return proxies.all.value.empty() ? nullptr : &proxies.all;
}

http_client::http_client(upstream_request request)
    : m_request(std::move(request)), m_easy(curl_easy_init()) {}

result<std::unique_ptr<http_client>> http_client::build(upstream_request request,
                                                        http_receiver &receiver) {
  std::unique_ptr<http_client> client(new http_client(std::move(request)));
  if (!client->m_easy)
    return fail("could not create an HTTP handle");
  if (auto configured = client->configure(receiver); !configured)
    return std::move(configured).take_error();
  return client;
}

std::string http_client::describe(CURLcode code) const {
  return m_error[0] != '\0' ? std::string(m_error) : std::string(curl_easy_strerror(code));
}

result<unit> http_client::configure(http_receiver &receiver) {
  for (const std::string &line : wire_header_lines(m_request.headers)) {
    // Appending returns the list's head, which stays the same once there is one.
    curl_slist *head = curl_slist_append(m_lines.get(), line.c_str());
    if (head == nullptr)
      return fail("could not build the header list");
    if (!m_lines)
      m_lines.reset(head);
  }
  CURL *easy = m_easy.get();
  // The bundle is static and curl never writes to it: no per-call copy of its 220 KB.
  curl_blob ca{const_cast<unsigned char *>(
                   orvanta_ca_bundle), // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
               static_cast<size_t>(orvanta_ca_bundle_end - orvanta_ca_bundle), CURL_BLOB_NOCOPY};
  const std::array<CURLcode, 26> set{
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error),
      curl_easy_setopt(easy, CURLOPT_URL, m_request.url.c_str()),
      curl_easy_setopt(easy, CURLOPT_POST, 1L),
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_request.body.data()),
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(m_request.body.size())),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_lines.get()),
      // The page's headers (its API key among them) never go to a proxy's CONNECT.
      curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)),
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca),
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &ca),
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char *>(nullptr)),
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char *>(nullptr)),
      // Zero would mean the client's 300 s default; this is as close to "none" as it accepts.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX)),
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L),
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L),
      // A proxy's CONNECT answer is not the upstream's head.
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &receiver),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiver),
      curl_easy_setopt(easy, CURLOPT_NOPROXY, m_request.proxies.no_proxy.c_str()),
  };
  for (const CURLcode code : set)
    if (code != CURLE_OK)
      return fail(curl_easy_strerror(code));
  return set_proxy();
}

result<unit> http_client::set_proxy() {
  const proxy_entry *proxy = proxy_for(m_request.proxies, m_request.url);
  if (proxy != nullptr && !is_proxy_address(proxy->value))
    return fail("invalid proxy address in " + proxy->variable);
  // An empty proxy keeps the client from consulting the environment on its own.
  const char *address = proxy != nullptr ? proxy->value.c_str() : "";
  if (const CURLcode code = curl_easy_setopt(m_easy.get(), CURLOPT_PROXY, address);
      code != CURLE_OK)
    return fail(curl_easy_strerror(code));
  return unit{};
}

} // namespace orvanta
