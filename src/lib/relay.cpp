#include "lib/relay.h"

#include "lib/endpoints.h"
#include "lib/http_runtime.h"
#include "lib/payloads.h"
#include "lib/relay_backlog.h"
#include "lib/relay_bodies.h"
#include "lib/test_hooks.h"
#include "lib/upstream.h"
#include "lib/utf8.h"

#include <malloc.h>

#include <charconv>
#include <cstdlib>

namespace orvanta {

namespace {

constexpr std::size_t error_body_code_points = 200;

// The Content-Length the head announces, or 0.
std::size_t announced_length(const response_head &head) {
  for (const auto &[name, value] : head.headers()) {
    if (name != "content-length")
      continue;
    std::size_t length = 0;
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), length);
    return failure == std::errc() && end == value.data() + value.size() ? length : 0;
  }
  return 0;
}

// The bytes of the one-shot answers arriving at once, whichever call they belong to.
const std::shared_ptr<byte_budget> &answers_budget() {
  static const auto budget = std::make_shared<byte_budget>(one_shot_answers_limit);
  return budget;
}

// End-to-end tests (the test build) set a short stall, so that one is seen ending without waiting
// ten minutes.
long stall_seconds() {
  static const long seconds = [] {
    const char *set = test_hooks::read(test_hooks::hook::relay_stall_seconds);
    const long value = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
    return value > 0 ? value : relay_stall_seconds;
  }();
  return seconds;
}

// Answers the call with the whole response as a `ProxyResponse`, written as the body arrives. What
// is counted is the text being held, escapes and all, from the first piece until the page has it.
class one_shot_listener final : public upstream_listener {
public:
  explicit one_shot_listener(std::shared_ptr<call_reply> reply)
      : m_reply(std::move(reply)), m_held(answers_budget()) {}

  body_action on_piece(const response_head &head, std::string_view piece) override {
    m_received += piece.size();
    // An announced length over the limit fails at once, without reading a quarter gigabyte.
    if (m_received > one_shot_body_limit || announced_length(head) > one_shot_body_limit)
      return refuse(too_large());
    if (!m_writer.started())
      m_writer.start(head.status(), head.headers());
    m_writer.append(piece);
    return count_text() ? body_action::take : body_action::stop;
  }

  void on_end(const response_head &head, const upstream_end &end) override {
    if (!m_refusal.empty())
      return m_reply->reject(m_refusal);
    switch (end.what) {
    case upstream_end::kind::complete: {
      if (!m_writer.started())
        m_writer.start(head.status(), head.headers());
      std::vector<std::string> text = m_writer.finish();
      if (!count_text())
        return m_reply->reject(m_refusal);
      // The hold goes with the text: it is given back once the page has the answer.
      m_reply->resolve_text(std::move(text), std::move(m_held));
      return;
    }
    case upstream_end::kind::request_failed:
      m_held.release();
      m_reply->reject("request failed: " + end.cause);
      return;
    case upstream_end::kind::body_failed:
      m_held.release();
      m_reply->reject("read body failed: " + end.cause);
      return;
    }
  }

private:
  static std::string too_large() {
    return "response too large: " + std::to_string(one_shot_body_limit) + " bytes";
  }

  // Counts the text written since the last count; false, the answer refused, when it passes the
  // bound of one answer (a body that escapes to more than 256 MiB is too large to hold as well)
  // or of all answers held at once.
  bool count_text() {
    const std::size_t grown = m_writer.size() - m_held.bytes();
    if (m_writer.size() > one_shot_body_limit)
      refuse(too_large());
    else if (!m_held.grow(grown))
      refuse("request failed: the answers held at once would pass " +
             size_text(one_shot_answers_limit));
    return m_refusal.empty();
  }

  body_action refuse(std::string why) {
    m_refusal = std::move(why);
    // Gives the memory back now, not when the transfer ends; freed pieces of this size stay with
    // the allocator unless it is told to hand them back.
    m_writer = {};
    m_held.release();
    malloc_trim(0);
    return body_action::stop;
  }

  std::shared_ptr<call_reply> m_reply;
  proxy_response_writer m_writer;
  budget_hold m_held; // counts m_writer's text
  std::size_t m_received = 0;
  std::string m_refusal; // why the answer is refused, once it is
};

void emit_stream_error(const host_services &host, const std::string &request_id,
                       const std::string &message) {
  host.emit("llm_stream_error", json{{"requestId", request_id}, {"message", message}});
  host.emit("llm_stream_done", json{{"requestId", request_id}});
}

// Forwards a 2xx body piece by piece; any other answer becomes one error. Ends with done. While
// the page is behind, the transfer waits instead of piling the answer up.
class stream_listener final : public upstream_listener {
public:
  stream_listener(host_services host, std::string request_id)
      : m_host(std::move(host)), m_request_id(std::move(request_id)) {}

  body_action on_piece(const response_head &head, std::string_view piece) override {
    if (!head.is_success()) {
      keep_error_text(piece);
      return body_action::take;
    }
    if (m_host.backlog && !m_host.backlog->has_room())
      return body_action::pause;
    emit_chunk(m_decoder.feed(piece));
    return body_action::take;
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
    if (m_error_text.size() < error_body_code_points * 4)
      m_error_text += m_decoder.finish();
    error("upstream " + status + ": " +
          std::string(first_code_points(m_error_text, error_body_code_points)));
  }

private:
  // Only the start of an error body is told, so only that much is kept (4 bytes a code point at
  // most); the rest is read to its end and dropped.
  void keep_error_text(std::string_view piece) {
    if (m_error_text.size() < error_body_code_points * 4)
      m_error_text += m_decoder.feed(piece);
  }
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
  std::string m_error_text;
};

// The body a relay call sends: its payload's, or the upload it names (taken, so the upload is
// freed whatever becomes of the call). Either stays counted among the bodies held until the call
// has ended.
result<request_body> call_body(const command_call &call, const host_services &host,
                               std::string payload_body) {
  constexpr std::string_view key = "bodyUpload";
  const auto found = call.args.find(key);
  if (found == call.args.end() || found->is_null()) {
    if (!host.bodies)
      return request_body(std::move(payload_body));
    auto held = host.bodies->hold_inline(std::move(payload_body));
    if (!held)
      return fail("request failed: " + held.message());
    return held;
  }
  const auto refuse = [&](std::string_view reason) {
    return fail(invalid_args(call.name, key, reason));
  };
  if (!found->is_string())
    return refuse("expected the id of an upload");
  if (!host.bodies)
    return refuse("unknown relay body");
  auto taken = host.bodies->take(found->get_ref<const std::string &>());
  if (!taken)
    return refuse(taken.message());
  if (!payload_body.empty())
    return refuse("the payload has a body as well");
  return taken;
}

// The checks every relay makes after choosing its URL, in the order the page sees failures.
result<upstream_request> prepare(std::string url, const header_list &headers, request_body body) {
  auto set = build_header_set(headers);
  if (!set)
    return std::move(set).take_error();
  return upstream_request{
      std::move(url), std::move(*set), std::move(body), proxy_settings_from_env(), {},
      stall_seconds()};
}

void relay_once(const std::shared_ptr<call_reply> &reply, result<std::string> url,
                const header_list &headers, request_body body) {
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

// NOLINTNEXTLINE(performance-unnecessary-value-param): owned, see relay.h
void handle_proxy_volc_asr(command_call call, const host_services &host) {
  auto payload = read_arg<volc_asr_proxy_payload>(call, "payload", read_volc_asr_payload);
  if (!payload)
    return call.reply->reject(payload.message());
  auto body = call_body(call, host, std::move(payload->body));
  if (!body)
    return call.reply->reject(body.message());
  relay_once(call.reply, resolve_asr_endpoint(payload->endpoint), payload->headers,
             std::move(*body));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): owned, see relay.h
void handle_proxy_llm(command_call call, const host_services &host) {
  auto payload = read_arg<llm_proxy_payload>(call, "payload", read_llm_payload);
  if (!payload)
    return call.reply->reject(payload.message());
  auto body = call_body(call, host, std::move(payload->body));
  if (!body)
    return call.reply->reject(body.message());
  relay_once(call.reply, resolve_llm_endpoint(payload->api_url), payload->headers,
             std::move(*body));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): owned, see relay.h
void handle_start_proxy_llm_stream(command_call call, const host_services &host) {
  auto request_id = read_arg<std::string>(call, "requestId", read_request_id);
  if (!request_id)
    return call.reply->reject(request_id.message());
  auto payload = read_arg<llm_proxy_payload>(call, "payload", read_llm_payload);
  if (!payload)
    return call.reply->reject(payload.message());
  auto body = call_body(call, host, std::move(payload->body));
  if (!body)
    return call.reply->reject(body.message());
  auto url = resolve_llm_endpoint(payload->api_url);
  if (!url)
    return call.reply->reject(url.message());
  auto request = prepare(std::move(*url), payload->headers, std::move(*body));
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

// NOLINTNEXTLINE(performance-unnecessary-value-param): owned, see relay.h
void handle_open_relay_body(command_call call, const host_services &host) {
  if (!host.bodies)
    return call.reply->reject("relay body uploads are not available");
  std::string id = host.bodies->open();
  std::string url = std::string(relay_body_prefix) + id;
  call.reply->resolve(json{{"id", std::move(id)}, {"url", std::move(url)}});
}

void relays_resume_paused() { shared_http_runtime().resume_paused(); }

void relays_end_calls() { shared_http_runtime().end_running(); }

void relays_shutdown() { shared_http_runtime().shutdown(); }

} // namespace orvanta
