#include "lib/relay.h"

#include "lib/endpoints.h"
#include "lib/http_runtime.h"
#include "lib/payloads.h"
#include "lib/upstream.h"
#include "lib/utf8.h"

namespace orvanta {

namespace {

constexpr std::size_t error_body_code_points = 200;

// Answers the call with the whole response as a `ProxyResponse`.
class one_shot_listener final : public upstream_listener {
public:
  explicit one_shot_listener(std::shared_ptr<call_reply> reply) : m_reply(std::move(reply)) {}

  void on_piece(const response_head & /*head*/, std::string_view piece) override {
    m_body.append(piece);
  }

  void on_end(const response_head &head, const upstream_end &end) override {
    switch (end.what) {
    case upstream_end::kind::complete:
      m_reply->resolve(
          proxy_response_json({head.status(), head.headers(), decode_utf8_lossy(m_body)}));
      return;
    case upstream_end::kind::request_failed:
      m_reply->reject("request failed: " + end.cause);
      return;
    case upstream_end::kind::body_failed:
      m_reply->reject("read body failed: " + end.cause);
      return;
    }
  }

private:
  std::shared_ptr<call_reply> m_reply;
  std::string m_body;
};

void emit_stream_error(const host_services &host, const std::string &request_id,
                       const std::string &message) {
  host.emit("llm_stream_error", json{{"requestId", request_id}, {"message", message}});
  host.emit("llm_stream_done", json{{"requestId", request_id}});
}

// Forwards a 2xx body piece by piece; any other answer becomes one error. Ends with done.
class stream_listener final : public upstream_listener {
public:
  stream_listener(host_services host, std::string request_id)
      : m_host(std::move(host)), m_request_id(std::move(request_id)) {}

  void on_piece(const response_head &head, std::string_view piece) override {
    if (!head.is_success()) {
      m_error_body.append(piece);
      return;
    }
    emit_chunk(m_decoder.feed(piece));
  }

  void on_end(const response_head &head, const upstream_end &end) override {
    if (end.what == upstream_end::kind::request_failed)
      return error("request failed: " + end.cause);
    if (head.is_success()) {
      if (end.what == upstream_end::kind::body_failed)
        return error("read stream failed: " + end.cause);
      emit_chunk(m_decoder.finish());
      return done();
    }
    const std::string status = std::to_string(head.status());
    if (end.what == upstream_end::kind::body_failed)
      return error("upstream " + status);
    const std::string text = decode_utf8_lossy(m_error_body);
    error("upstream " + status + ": " +
          std::string(first_code_points(text, error_body_code_points)));
  }

private:
  void emit_chunk(std::string text) {
    if (!text.empty())
      m_host.emit("llm_stream_chunk",
                  json{{"requestId", m_request_id}, {"chunk", std::move(text)}});
  }
  void error(const std::string &message) { emit_stream_error(m_host, m_request_id, message); }
  void done() { m_host.emit("llm_stream_done", json{{"requestId", m_request_id}}); }

  host_services m_host;
  std::string m_request_id;
  utf8_decoder m_decoder;
  std::string m_error_body;
};

// The checks every relay makes after choosing its URL, in the order the page sees failures.
result<upstream_request> prepare(std::string url, const header_list &headers, std::string body) {
  auto set = build_header_set(headers);
  if (!set)
    return std::move(set).take_error();
  return upstream_request{std::move(url), std::move(*set), std::move(body),
                          proxy_settings_from_env()};
}

void relay_once(const std::shared_ptr<call_reply> &reply, result<std::string> url,
                const header_list &headers, std::string body) {
  if (!url)
    return reply->reject(url.message());
  auto request = prepare(std::move(*url), headers, std::move(body));
  if (!request)
    return reply->reject(request.message());
  auto transfer =
      make_upstream_transfer(std::move(*request), std::make_unique<one_shot_listener>(reply));
  if (!transfer)
    return reply->reject(transfer.message());
  shared_http_runtime().submit(std::move(*transfer));
}

} // namespace

void handle_proxy_volc_asr(command_call call, const host_services & /*host*/) {
  auto payload = read_arg<volc_asr_proxy_payload>(call, "payload", read_volc_asr_payload);
  if (!payload)
    return call.reply->reject(payload.message());
  relay_once(call.reply, resolve_asr_endpoint(payload->endpoint), payload->headers,
             std::move(payload->body));
}

void handle_proxy_llm(command_call call, const host_services & /*host*/) {
  auto payload = read_arg<llm_proxy_payload>(call, "payload", read_llm_payload);
  if (!payload)
    return call.reply->reject(payload.message());
  relay_once(call.reply, resolve_llm_endpoint(payload->api_url), payload->headers,
             std::move(payload->body));
}

void handle_start_proxy_llm_stream(command_call call, const host_services &host) {
  auto request_id = read_arg<std::string>(call, "requestId", read_request_id);
  if (!request_id)
    return call.reply->reject(request_id.message());
  auto payload = read_arg<llm_proxy_payload>(call, "payload", read_llm_payload);
  if (!payload)
    return call.reply->reject(payload.message());
  auto url = resolve_llm_endpoint(payload->api_url);
  if (!url)
    return call.reply->reject(url.message());
  auto request = prepare(std::move(*url), payload->headers, std::move(payload->body));
  if (!request)
    return call.reply->reject(request.message());
  // The page hears null before anything is sent; from here on it hears only events.
  call.reply->resolve(nullptr);
  auto transfer = make_upstream_transfer(std::move(*request),
                                         std::make_unique<stream_listener>(host, *request_id));
  if (!transfer)
    return emit_stream_error(host, *request_id, transfer.message());
  shared_http_runtime().submit(std::move(*transfer));
}

void relays_shutdown() { shared_http_runtime().shutdown(); }

} // namespace orvanta
