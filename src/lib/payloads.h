#pragma once

#include "lib/headers.h"
#include "lib/result.h"
#include "lib/utf8.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta {

using json = nlohmann::ordered_json;

// Argument "payload" of `proxy_volc_asr`.
struct volc_asr_proxy_payload {
  std::string endpoint;
  header_list headers;
  std::string body;
};

// Argument "payload" of `proxy_llm` and `start_proxy_llm_stream`.
struct llm_proxy_payload {
  std::string api_url;
  header_list headers;
  std::string body;
};

// An object's members as a reader meets them. JSON values hold each key once; text parsed by
// other means may repeat one, which the reader reports as a duplicate field.
using member_list = std::vector<std::pair<std::string_view, const json *>>;

member_list members_of(const json &object);

// Both readers take an object with keys (key, "headers", "body") or an array of three elements;
// the reasons read "missing field `{}`", "duplicate field `{}`", "invalid length {n}, expected
// ..." and "invalid type: {what}, expected struct {Name}". Texts are moved out of the value, so a
// large body is never copied.
result<volc_asr_proxy_payload> read_volc_asr_payload(json value);
result<llm_proxy_payload> read_llm_payload(json value);
result<volc_asr_proxy_payload> read_volc_asr_members(const member_list &members);
result<llm_proxy_payload> read_llm_members(const member_list &members);

result<std::string> read_request_id(const json &value);

// Answer of both one-shot relays.
struct proxy_response {
  std::uint16_t status = 0;
  header_list headers; // names lower case, each once
  std::string body;
};

// Members "status", "headers", "body", in that order.
json proxy_response_json(const proxy_response &response);
// The same, as compact JSON text.
std::string write_proxy_response(const proxy_response &response);

// Writes the text of `write_proxy_response` while the body arrives, decoding it as one UTF-8
// stream and escaping it piece by piece, so the body is held once, already written. The text is
// kept in pieces of about a MiB: it never moves while it grows, and its reader can take and free
// it a piece at a time.
class proxy_response_writer {
public:
  static constexpr std::size_t piece_size = std::size_t{1} << 20;

  // Begins the text; call once, before the first body piece.
  void start(std::uint16_t status, const header_list &headers);
  [[nodiscard]] bool started() const { return m_started; }
  void append(std::string_view body_bytes);
  // Bytes of text written so far: what holding the answer costs, escapes included (a control
  // byte takes six, an invalid one three).
  [[nodiscard]] std::size_t size() const { return m_size; }
  // The whole text, in order (the writer is spent).
  std::vector<std::string> finish();

private:
  void append_decoded(const std::string &text);

  std::vector<std::string> m_pieces;
  utf8_decoder m_decoder;
  std::size_t m_size = 0;
  bool m_started = false;
};

} // namespace orvanta
