#include "lib/upstream.h"

#include "lib/utf8.h"

namespace orvanta {

namespace {

constexpr int max_redirects = 10;

// 301 and 302 turn a POST into a GET, as every client does; 303 always means GET.
bool redirect_drops_body(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303;
}

class upstream_transfer final : public http_transfer, public http_receiver {
public:
  explicit upstream_transfer(std::unique_ptr<upstream_listener> listener)
      : m_listener(std::move(listener)) {}

  result<unit> build(upstream_request request) {
    auto client = http_client::build(std::move(request), *this);
    if (!client)
      return std::move(client).take_error();
    m_client = std::move(*client);
    return unit{};
  }

  [[nodiscard]] CURL *handle() const override { return m_client->handle(); }

  void on_header_line(std::string_view line) override {
    if (!m_head.feed_line(line))
      return;
    // A head just ended: follow it only to the same origin, so neither the page's headers (its
    // credentials) nor its body reach another host, scheme or port. Elsewhere, the redirect
    // itself is the answer.
    m_follow.clear();
    if (!m_head.is_redirect())
      return;
    std::string target = resolve_location(m_client->url(), m_head.location());
    const std::string origin = origin_of(target);
    if (!origin.empty() && origin == origin_of(m_client->url()))
      m_follow = std::move(target);
  }

  body_action on_body(std::string_view piece) override {
    if (!m_follow.empty())
      return body_action::take; // the body of a redirect we follow is nobody's
    m_body_seen = true;
    return m_listener->on_piece(m_head, piece);
  }

  next finish(CURLcode code) override {
    if (code == CURLE_OK && !m_follow.empty())
      return follow();
    m_listener->on_end(m_head, classify(code));
    return next::end;
  }

  void resume() override {
    if (m_client->paused())
      m_client->resume();
  }

private:
  next follow() {
    if (m_redirects == max_redirects) {
      m_listener->on_end(m_head,
                         {upstream_end::kind::request_failed,
                          "Maximum (" + std::to_string(max_redirects) + ") redirects followed"});
      return next::end;
    }
    ++m_redirects;
    const bool as_get = m_as_get || redirect_drops_body(m_head.status());
    if (auto moved = m_client->redirect(std::move(m_follow), as_get); !moved) {
      m_listener->on_end(m_head, {upstream_end::kind::request_failed, moved.message()});
      return next::end;
    }
    m_as_get = as_get;
    m_follow.clear();
    m_head = {};
    m_body_seen = false;
    return next::again;
  }

  [[nodiscard]] upstream_end classify(CURLcode code) const {
    if (code == CURLE_OK)
      return {};
    const bool head_arrived = m_follow.empty() && (m_body_seen || m_head.is_final());
    const auto what =
        head_arrived ? upstream_end::kind::body_failed : upstream_end::kind::request_failed;
    // The client refuses a header line past its limit as if memory had run out.
    if (code == CURLE_OUT_OF_MEMORY && !head_arrived)
      return {what, "the answer's header is too large"};
    if (m_client->stalled())
      return {what, "the upstream took and sent nothing for " +
                        std::to_string(m_client->stall_seconds()) + " seconds"};
    // The description may quote a host name taken from a Location header: keep it valid text.
    return {what, decode_utf8_lossy(m_client->describe(code))};
  }

  std::unique_ptr<upstream_listener> m_listener;
  std::unique_ptr<http_client> m_client;
  response_head m_head;
  std::string m_follow; // where the current redirect leads, when it is followed
  int m_redirects = 0;
  bool m_as_get = false;
  bool m_body_seen = false;
};

} // namespace

result<std::unique_ptr<http_transfer>>
make_upstream_transfer(upstream_request request, std::unique_ptr<upstream_listener> listener) {
  auto transfer = std::make_unique<upstream_transfer>(std::move(listener));
  if (auto built = transfer->build(std::move(request)); !built)
    return fail("build client failed: " + built.message());
  return std::unique_ptr<http_transfer>(std::move(transfer));
}

} // namespace orvanta
