/*
 * Reads the two relay payloads from JSON and writes the relay's answer as JSON text. Both payload
 * kinds share one path: read_payload takes an object, whose members read_members matches against
 * the shape's three keys, or an array, which read_elements reads by position. read_member sends
 * index 1 to the header map and indices 0 and 2 to the lead text and body. to_volc and to_llm then
 * move the collected raw_payload into the public struct. proxy_response_writer builds the same
 * text as write_proxy_response in pieces: start writes the head up to the body's opening quote,
 * append escapes body text into the last piece, and finish closes the string and the object.
 */
#include "lib/payloads.h"

#include <array>
#include <optional>
#include <type_traits>

namespace orvanta {

namespace {

// The three members both payloads share: a leading text, the header map and the body.
struct payload_shape {
  std::string_view type_name;
  // Position i is both the array index read_elements expects and the role read_member gives the
  // value: 0 lead, 1 headers, 2 body.
  std::array<std::string_view, 3> keys;
};

constexpr payload_shape volc_shape{"VolcAsrProxyPayload", {"endpoint", "headers", "body"}};
constexpr payload_shape llm_shape{"LlmProxyPayload", {"apiUrl", "headers", "body"}};

// Holds the three members until they are moved into the struct the caller asked for; a field stays
// empty until its member is read.
struct raw_payload {
  std::string lead;
  header_list headers;
  std::string body;
};

// What an unexpected value was, as the invalid-type text names it. Texts are not quoted back:
// a mistyped member may hold a credential.
std::string describe(const json &value) {
  // Only booleans and numbers are shown with their dumped value, e.g. 42 gives "integer `42`".
  switch (value.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return "boolean `" + value.dump() + "`";
  case json::value_t::number_integer:
  case json::value_t::number_unsigned:
    return "integer `" + value.dump() + "`";
  case json::value_t::number_float:
    return "floating point `" + value.dump() + "`";
  case json::value_t::string:
    return "string";
  case json::value_t::array:
    return "sequence";
  case json::value_t::object:
    return "map";
  default:
    return "value";
  }
}

// E.g. a null member of an LLM payload gives "invalid type: null, expected struct
// LlmProxyPayload".
error invalid_type(const json &value, const payload_shape &shape) {
  return fail("invalid type: " + describe(value) + ", expected struct " +
              std::string(shape.type_name));
}

// Reads from `Json` (json or const json): texts are moved out of a mutable value, copied from a
// const one.
template <typename Json> std::string take_text(Json &value) {
  // get_ref throws unless the value is a string, so every caller checks is_string first.
  if constexpr (std::is_const_v<Json>)
    return value.template get<std::string>();
  else
    return std::move(value.template get_ref<std::string &>());
}

// Any non-string header value fails the whole read with a message about that value; names are kept
// as given and in the object's order.
template <typename Json> result<header_list> read_headers(Json &value, const payload_shape &shape) {
  if (!value.is_object())
    return invalid_type(value, shape);
  header_list headers;
  headers.reserve(value.size());
  for (auto &&[name, item] : value.items()) {
    if (!item.is_string())
      return invalid_type(item, shape);
    headers.emplace_back(name, take_text(item));
  }
  return headers;
}

template <typename Json> result<std::string> read_text(Json &value, const payload_shape &shape) {
  if (!value.is_string())
    return invalid_type(value, shape);
  return take_text(value);
}

// Reads member `index` of the shape into `out`.
template <typename Json>
std::optional<error> read_member(std::size_t index, Json &value, const payload_shape &shape,
                                 raw_payload &out) {
  if (index == 1) {
    auto headers = read_headers(value, shape);
    if (!headers)
      return std::move(headers).take_error();
    out.headers = std::move(*headers);
    return std::nullopt;
  }
  // Index 0 fills the lead text and index 2 the body.
  auto text = read_text(value, shape);
  if (!text)
    return std::move(text).take_error();
  (index == 0 ? out.lead : out.body) = std::move(*text);
  return std::nullopt;
}

template <typename Json>
result<raw_payload> read_members(const std::vector<std::pair<std::string_view, Json *>> &members,
                                 const payload_shape &shape) {
  raw_payload out;
  std::array<bool, 3> seen{};
  for (const auto &[key, value] : members) {
    // A key matching none of the three is skipped silently.
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (key != shape.keys[i])
        continue;
      if (seen[i])
        return fail("duplicate field `" + std::string(key) + "`");
      seen[i] = true;
      if (auto failure = read_member(i, *value, shape, out))
        return std::move(*failure);
    }
  }
  // Runs only after every present member was read, so a type error in a present member is reported
  // before a missing one.
  for (std::size_t i = 0; i < shape.keys.size(); ++i)
    if (!seen[i])
      return fail("missing field `" + std::string(shape.keys[i]) + "`");
  return out;
}

// E.g. a two-element array reads elements 0 and 1, then fails at i == 2 with "invalid length 2"; a
// four-element array reads all three, then fails with "invalid length 4, expected fewer elements
// in array".
result<raw_payload> read_elements(json &array, const payload_shape &shape) {
  raw_payload out;
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    if (i == array.size())
      return fail("invalid length " + std::to_string(i) + ", expected struct " +
                  std::string(shape.type_name) + " with 3 elements");
    if (auto failure = read_member(i, array[i], shape, out))
      return std::move(*failure);
  }
  if (array.size() > shape.keys.size())
    return fail("invalid length " + std::to_string(array.size()) +
                ", expected fewer elements in array");
  return out;
}

result<raw_payload> read_payload(json &value, const payload_shape &shape) {
  if (value.is_object()) {
    // Non-const pointers into `value` let take_text move strings out of it.
    std::vector<std::pair<std::string_view, json *>> members;
    members.reserve(value.size());
    for (const auto &[key, item] : value.items())
      members.emplace_back(key, &item);
    return read_members(members, shape);
  }
  if (value.is_array())
    return read_elements(value, shape);
  return invalid_type(value, shape);
}

result<volc_asr_proxy_payload> to_volc(result<raw_payload> raw) {
  if (!raw)
    return std::move(raw).take_error();
  return volc_asr_proxy_payload{std::move(raw->lead), std::move(raw->headers),
                                std::move(raw->body)};
}

result<llm_proxy_payload> to_llm(result<raw_payload> raw) {
  if (!raw)
    return std::move(raw).take_error();
  return llm_proxy_payload{std::move(raw->lead), std::move(raw->headers), std::move(raw->body)};
}

// Appends `text` as the JSON writer escapes it inside a string.
void append_escaped(std::string &out, const std::string &text) {
  // dump() wraps the escaped text in quotes; dropping the first and last byte leaves only the
  // content, e.g. a"b dumps as "a\"b" and a\"b is appended.
  const std::string quoted = json(text).dump();
  out.append(quoted, 1, quoted.size() - 2);
}

} // namespace

// The pointers refer into `object` and are valid only while it lives unchanged; through const
// pointers, texts are copied rather than moved.
member_list members_of(const json &object) {
  member_list members;
  members.reserve(object.size());
  for (const auto &[key, value] : object.items())
    members.emplace_back(key, &value);
  return members;
}

// Taken by value, so moving a value in lets its strings be moved out instead of copied.
result<volc_asr_proxy_payload> read_volc_asr_payload(json value) {
  return to_volc(read_payload(value, volc_shape));
}

result<llm_proxy_payload> read_llm_payload(json value) {
  return to_llm(read_payload(value, llm_shape));
}

result<volc_asr_proxy_payload> read_volc_asr_members(const member_list &members) {
  return to_volc(read_members(members, volc_shape));
}

result<llm_proxy_payload> read_llm_members(const member_list &members) {
  return to_llm(read_members(members, llm_shape));
}

// E.g. 5 gives "invalid type: integer `5`, expected a string".
result<std::string> read_request_id(const json &value) {
  if (!value.is_string())
    return fail("invalid type: " + describe(value) + ", expected a string");
  return value.get<std::string>();
}

json proxy_response_json(const proxy_response &response) {
  // Filled by operator[], so a repeated name would keep its last value.
  json headers = json::object();
  for (const auto &[name, value] : response.headers)
    headers[name] = value;
  json answer = json::object();
  answer["status"] = response.status;
  answer["headers"] = std::move(headers);
  answer["body"] = response.body;
  return answer;
}

std::string write_proxy_response(const proxy_response &response) {
  return proxy_response_json(response).dump();
}

void proxy_response_writer::start(std::uint16_t status, const header_list &headers) {
  // E.g. {"status":200,"headers":{},"body":""} loses its last two bytes, leaving the text open
  // just after the body's opening quote.
  std::string head = proxy_response_json({status, headers, ""}).dump();
  // Ends in `""}`: the body goes between those quotes.
  head.resize(head.size() - 2);
  m_size = head.size();
  m_pieces.push_back(std::move(head));
  m_started = true;
}

void proxy_response_writer::append(std::string_view body_bytes) {
  // start must have run first, because append_decoded writes to m_pieces.back().
  append_decoded(m_decoder.feed(body_bytes));
}

void proxy_response_writer::append_decoded(const std::string &text) {
  if (text.empty())
    return;
  // A new piece begins only once the last one has reached piece_size, so a piece can exceed it by
  // up to one escaped chunk; the extra quarter reserved leaves room for that growth.
  if (m_pieces.back().size() >= piece_size) {
    m_pieces.emplace_back();
    m_pieces.back().reserve(piece_size + piece_size / 4);
  }
  const std::size_t before = m_pieces.back().size();
  append_escaped(m_pieces.back(), text);
  // Counts escaped bytes, which can exceed the decoded text's length.
  m_size += m_pieces.back().size() - before;
}

std::vector<std::string> proxy_response_writer::finish() {
  append_decoded(m_decoder.finish());
  // Closes the body string and the object; the pieces are moved out, so the writer holds nothing
  // afterwards.
  m_pieces.back() += "\"}";
  m_size += 2;
  return std::move(m_pieces);
}

} // namespace orvanta
