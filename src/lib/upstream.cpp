#include "lib/upstream.h"

#include "lib/utf8.h"

namespace orvanta {

namespace {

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

  void on_header_line(std::string_view line) override { m_head.feed_line(line); }

  void on_body(std::string_view piece) override {
    m_body_seen = true;
    m_listener->on_piece(m_head, piece);
  }

  void finish(CURLcode code) override { m_listener->on_end(m_head, classify(code)); }

private:
  [[nodiscard]] upstream_end classify(CURLcode code) const {
    if (code == CURLE_OK)
      return {};
    // Too many redirects ends before any final head, even though each hop's head arrived.
    const bool head_arrived =
        code != CURLE_TOO_MANY_REDIRECTS && (m_body_seen || m_head.is_final());
    // The description may quote a host name taken from a Location header: keep it valid text.
    return {head_arrived ? upstream_end::kind::body_failed : upstream_end::kind::request_failed,
            decode_utf8_lossy(m_client->describe(code))};
  }

  std::unique_ptr<upstream_listener> m_listener;
  std::unique_ptr<http_client> m_client;
  response_head m_head;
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
