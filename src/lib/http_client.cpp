#include "lib/http_client.h"

#include "lib/tls_trust.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

CURLcode attach_trust(CURL * /*easy*/, void *ssl_ctx, void *store) {
  static_cast<const trust_store *>(store)->attach(ssl_ctx);
  return CURLE_OK;
}

using url_ptr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

url_ptr parse_url(const std::string &url) {
  url_ptr parsed(curl_url(), &curl_url_cleanup);
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    parsed.reset();
  return parsed;
}

std::string url_part(CURLU *url, CURLUPart part, unsigned int flags = 0) {
  char *text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
    return {};
  std::string out(text);
  curl_free(text);
  return out;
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

request_body::request_body(std::vector<std::string> pieces, budget_hold hold)
    : m_pieces(std::move(pieces)), m_hold(std::move(hold)) {
  for (const auto &piece : m_pieces)
    m_size += piece.size();
}

std::size_t request_body::copy(std::size_t offset, char *out, std::size_t room) const {
  std::size_t copied = 0;
  for (const auto &piece : m_pieces) {
    if (room == 0)
      break;
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    const std::size_t count = std::min(room, piece.size() - offset);
    std::copy_n(piece.data() + offset, count, out + copied);
    copied += count;
    room -= count;
    offset = 0;
  }
  return copied;
}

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

bool stall_clock::stalled(clock::time_point now, std::uint64_t sent, std::uint64_t received) {
  if (sent != m_sent || received != m_received) {
    m_sent = sent;
    m_received = received;
    m_moved_at = now;
    return false;
  }
  return now - m_moved_at >= m_seconds;
}

http_client::http_client(upstream_request request)
    : m_request(std::move(request)), m_easy(curl_easy_init()),
      m_stall(m_request.stall_seconds, stall_clock::clock::now()) {}

http_client::~http_client() {
  // A large body, in pieces or inline, goes back to the system now, which the allocator would
  // otherwise keep for itself.
  constexpr std::size_t large_body = std::size_t{1} << 20;
  if (m_request.body.pieces().size() > 1 || m_request.body.size() >= large_body) {
    m_request.body = {};
    malloc_trim(0);
  }
}

result<std::unique_ptr<http_client>> http_client::build(upstream_request request,
                                                        http_receiver &receiver) {
  std::unique_ptr<http_client> client(new http_client(std::move(request)));
  if (!client->m_easy)
    return fail("could not create an HTTP handle");
  if (auto configured = client->configure(receiver); !configured)
    return std::move(configured).take_error();
  return client;
}

size_t http_client::on_header(char *data, size_t size, size_t count, void *user) {
  auto &client = *static_cast<http_client *>(user);
  client.m_received += size * count;
  client.m_receiver->on_header_line({data, size * count});
  return size * count;
}

size_t http_client::on_write(char *data, size_t size, size_t count, void *user) {
  auto &client = *static_cast<http_client *>(user);
  client.m_received += size * count;
  switch (client.m_receiver->on_body({data, size * count})) {
  case body_action::take:
    return size * count;
  case body_action::pause:
    client.m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  case body_action::stop:
    break;
  }
  return 0;
}

size_t http_client::on_read(char *data, size_t size, size_t count, void *user) {
  auto &client = *static_cast<http_client *>(user);
  const std::size_t copied = client.m_request.body.copy(client.m_sent, data, size * count);
  client.m_sent += copied;
  return copied;
}

// The client rewinds the body when it sends it again (a redirect that keeps the POST).
int http_client::on_seek(void *user, curl_off_t offset, int origin) {
  auto &client = *static_cast<http_client *>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > client.m_request.body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  client.m_sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The client's own count of body bytes sent; received bytes are counted as they are handed over,
// the head's among them (its count leaves the head out).
int http_client::on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto &client = *static_cast<http_client *>(user);
  const auto now = stall_clock::clock::now();
  // A transfer held back for the page waits on us, not on the upstream.
  if (client.m_paused) {
    client.m_stall.restart(now);
    return 0;
  }
  if (!client.m_stall.stalled(now, static_cast<std::uint64_t>(sent), client.m_received))
    return 0;
  client.m_stalled = true;
  return 1; // ends the transfer
}

void http_client::resume() {
  if (!m_paused)
    return;
  m_stall.restart(stall_clock::clock::now());
  // Cleared first: the client hands the held piece over again from inside the call.
  m_paused = false;
  curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
}

result<unit> http_client::redirect(std::string url, bool as_get) {
  m_request.url = std::move(url);
  CURL *easy = m_easy.get();
  if (as_get)
    if (const CURLcode code = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); code != CURLE_OK)
      return fail(curl_easy_strerror(code));
  if (const CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, m_request.url.c_str());
      code != CURLE_OK)
    return fail(curl_easy_strerror(code));
  m_error[0] = '\0';
  m_paused = false;
  m_sent = 0;
  m_stall.restart(stall_clock::clock::now());
  return unit{};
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
  m_receiver = &receiver;
  if (const url_ptr url = parse_url(m_request.url))
    m_trust = trust_for_host(url_part(url.get(), CURLUPART_HOST));
  else
    m_trust = trust_for_host("");
  // Only proxies still get the shared set as text (parsed per proxy connection); it lives as long
  // as the process and curl never writes to it: no per-call copy of its 220 KB.
  const std::string &pem = shared_trust().pem;
  curl_blob ca{
      const_cast<char *>(pem.data()), // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
      pem.size(), CURL_BLOB_NOCOPY};
  if (auto body = set_body(); !body)
    return body;
  const bool watch_stall = m_request.stall_seconds > 0;
  const std::array<CURLcode, 31> set{
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error),
      curl_easy_setopt(easy, CURLOPT_URL, m_request.url.c_str()),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_lines.get()),
      // The page's headers (its API key among them) never go to a proxy's CONNECT.
      curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)),
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      // Redirects are the owner's to follow (same origin only, see upstream).
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      // No file or folder of authorities: the shared store goes in when each TLS context is made.
      curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char *>(nullptr)),
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char *>(nullptr)),
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &attach_trust),
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<const void *>(m_trust.get())),
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &ca),
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char *>(nullptr)),
      // Zero would mean the client's 300 s default; this is as close to "none" as it accepts.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX)),
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      // No byte either way for the whole stall ends the call; any byte starts the stall over.
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, watch_stall ? 0L : 1L),
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &http_client::on_progress),
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this),
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L),
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, m_request.keepalive.idle_seconds),
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, m_request.keepalive.interval_seconds),
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L),
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L),
      // A proxy's CONNECT answer is not the upstream's head.
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &http_client::on_header),
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, this),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &http_client::on_write),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, this),
      curl_easy_setopt(easy, CURLOPT_NOPROXY, m_request.proxies.no_proxy.c_str()),
  };
  for (const CURLcode code : set)
    if (code != CURLE_OK)
      return fail(curl_easy_strerror(code));
  return set_proxy();
}

// A whole body is posted from its text, as always; one in pieces is read out piece by piece. The
// client frames both alike: the same Content-Length, the same head.
result<unit> http_client::set_body() {
  CURL *easy = m_easy.get();
  const request_body &body = m_request.body;
  std::vector<CURLcode> set{curl_easy_setopt(easy, CURLOPT_POST, 1L)};
  if (body.pieces().size() <= 1) {
    const char *text = body.pieces().empty() ? "" : body.pieces().front().data();
    set.push_back(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text));
  } else {
    set.push_back(curl_easy_setopt(easy, CURLOPT_READFUNCTION, &http_client::on_read));
    set.push_back(curl_easy_setopt(easy, CURLOPT_READDATA, this));
    set.push_back(curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &http_client::on_seek));
    set.push_back(curl_easy_setopt(easy, CURLOPT_SEEKDATA, this));
  }
  set.push_back(
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  for (const CURLcode code : set)
    if (code != CURLE_OK)
      return fail(curl_easy_strerror(code));
  return unit{};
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

std::string origin_of(const std::string &url) {
  const url_ptr parsed = parse_url(url);
  if (!parsed)
    return {};
  return to_lower_ascii(url_part(parsed.get(), CURLUPART_SCHEME)) + "://" +
         to_lower_ascii(url_part(parsed.get(), CURLUPART_HOST)) + ":" +
         url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

std::string resolve_location(const std::string &base, std::string_view location) {
  const url_ptr url = parse_url(base);
  if (!url)
    return {};
  // As the client follows a Location: spaces and high bytes encoded, any scheme parsed.
  const std::string target(location);
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  return url_part(url.get(), CURLUPART_URL);
}

} // namespace orvanta
