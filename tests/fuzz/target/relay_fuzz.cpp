// Fuzzes what the relays read from the page and from upstreams: payload readers, header checks
// and the filter of framing headers, the response head, the UTF-8 decoder and the answer written
// as it arrives. Any finding aborts (sanitizers, or a broken rule).
#include "lib/endpoints.h"
#include "lib/headers.h"
#include "lib/json_text.h"
#include "lib/payloads.h"
#include "lib/response_head.h"
#include "lib/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace orvanta;

void require(bool holds) {
  if (!holds)
    std::abort();
}

bool is_valid_utf8(std::string_view text) { return decode_utf8_lossy(text) == text; }

// Names the page must never put on the wire: the client frames the request.
bool frames_the_request(const std::string &lower) {
  for (const char *name : {"content-length", "transfer-encoding", "host", "connection",
                           "keep-alive", "te", "trailer", "upgrade"})
    if (lower == name)
      return true;
  return lower.starts_with("proxy-");
}

void check_headers(const header_list &page) {
  auto set = build_header_set(page);
  if (!set) {
    require(set.message().starts_with("invalid header "));
    return;
  }
  for (const auto &[name, value] : set->entries) {
    require(is_header_token(name) && to_lower_ascii(name) == name);
    require(is_request_header_value(value));
    require(!frames_the_request(name));
  }
  // Every name the page gave that passed the checks and frames nothing is sent, once.
  for (const auto &[name, value] : page)
    require(frames_the_request(to_lower_ascii(name)) || set->contains(to_lower_ascii(name)));
  for (const std::string &line : wire_header_lines(*set))
    require(line.find_first_of("\r\n") == std::string::npos);
}

void check_payloads(const json &value) {
  if (auto volc = read_volc_asr_payload(value)) {
    check_headers(volc->headers);
    (void)resolve_asr_endpoint(volc->endpoint);
  }
  if (auto llm = read_llm_payload(value)) {
    check_headers(llm->headers);
    (void)resolve_llm_endpoint(llm->api_url);
  }
  (void)read_request_id(value);
  if (value.is_object()) {
    member_list twice = members_of(value);
    const member_list once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    require(!read_llm_members(twice) || once.empty());
  }
}

void check_decoder(std::string_view bytes) {
  const std::string whole = decode_utf8_lossy(bytes);
  require(is_valid_utf8(whole));
  // The same bytes in three pieces, cut where the input's first bytes say.
  const std::size_t cut_a =
      bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
  const std::size_t cut_b =
      bytes.size() < 2 ? cut_a
                       : cut_a + static_cast<unsigned char>(bytes[1]) % (bytes.size() - cut_a + 1);
  utf8_decoder decoder;
  std::string joined = decoder.feed(bytes.substr(0, cut_a));
  joined += decoder.feed(bytes.substr(cut_a, cut_b - cut_a));
  joined += decoder.feed(bytes.substr(cut_b));
  joined += decoder.finish();
  require(joined == whole);
  // The answer written as those pieces arrive is the answer written whole.
  proxy_response_writer writer;
  writer.start(200, {{"content-type", "text/plain"}});
  writer.append(bytes.substr(0, cut_a));
  writer.append(bytes.substr(cut_a, cut_b - cut_a));
  writer.append(bytes.substr(cut_b));
  std::string written;
  for (const std::string &piece : writer.finish())
    written += piece;
  require(written == write_proxy_response({200, {{"content-type", "text/plain"}}, whole}));
  const std::string_view head = first_code_points(whole, 200);
  require(whole.starts_with(head) && is_valid_utf8(head));
  require(is_valid_utf8(trim_unicode_space(whole)));
  require(is_valid_utf8(lower_for_keyword(whole)));
  // The answer must always be writable as JSON.
  require(!write_proxy_response({200, {}, whole}).empty());
}

void check_response_head(std::string_view bytes) {
  response_head head;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    head.feed_line(bytes.substr(at, next - at));
    at = next;
  }
  for (const auto &[name, value] : head.headers()) {
    require(is_header_token(name));
    require(is_visible_header_value(value));
  }
  require(!write_proxy_response({head.status(), head.headers(), ""}).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const json value = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // The bridge's reader, which moves texts out of the parser, reads exactly what the library does.
  const json moved = parse_json_text(bytes);
  require(moved.is_discarded() == value.is_discarded());
  require(value.is_discarded() || moved.dump() == value.dump());
  if (!value.is_discarded())
    check_payloads(value);
  check_decoder(bytes);
  check_response_head(bytes);
  const auto split = bytes.find('\0');
  if (split != std::string_view::npos)
    check_headers({{std::string(bytes.substr(0, split)), std::string(bytes.substr(split + 1))}});
  return 0;
}
