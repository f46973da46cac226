/*
 * Checks the page's request headers and reshapes them for the HTTP client. A name must be a token
 * and a value must hold no control byte but tab. Names are lower-cased, framing and hop-by-hop
 * names are dropped, and a repeated name keeps its first place but takes the last value. The wire
 * lines then switch off the client's own defaults and add a default Accept.
 */
#include "lib/headers.h"

#include <algorithm>
#include <array>

namespace orvanta {

namespace {

// A letter, a digit or one of the listed marks; a space, a colon or "(" makes a name invalid.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Framing and hop-by-hop headers: the client frames the request itself, as a browser's fetch does,
// so a page's Content-Length can't smuggle a second request past the endpoint list.
bool is_reserved_name(std::string_view lower) {
  constexpr std::array<std::string_view, 8> reserved{
      "content-length", "transfer-encoding", "host", "connection", "keep-alive", "te", "trailer",
      "upgrade"};
  // The name is already lower case, so "Proxy-Authorization" is dropped through the "proxy-"
  // prefix.
  return lower.starts_with("proxy-") || std::ranges::find(reserved, lower) != reserved.end();
}

bool is_blank(std::string_view value) {
  // An empty value counts as blank as well.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
}

} // namespace

bool header_set::contains(std::string_view lower_name) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &entry) { return entry.first == lower_name; });
}

bool is_header_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_request_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // CR and LF are refused here, so a value can never end its line and start another header.
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

result<header_set> build_header_set(const header_list &page_headers) {
  header_set set;
  for (const auto &[name, value] : page_headers) {
    // The first bad pair fails the whole set, and the error names the header, never its value.
    if (!is_header_token(name))
      return fail("invalid header name: " + name);
    if (!is_request_header_value(value))
      return fail("invalid header value: " + name);
    std::string lower = to_lower_ascii(name);
    // Reserved names are checked only after validation, so an invalid reserved pair still fails.
    if (is_reserved_name(lower))
      continue;
    // "X-A: 1" then "x-a: 2" leaves one entry, "x-a" with "2", in the first one's place.
    auto same = std::find_if(set.entries.begin(), set.entries.end(),
                             [&](const auto &entry) { return entry.first == lower; });
    if (same != set.entries.end())
      same->second = value;
    else
      set.entries.emplace_back(std::move(lower), value);
  }
  return set;
}

std::vector<std::string> wire_header_lines(const header_set &headers) {
  // A value-less "Name:" line removes what the client would add on its own.
  std::vector<std::string> lines{"Content-Type:", "Expect:", "Accept:"};
  for (const auto &[name, value] : headers.entries) {
    // "name;" is how the client sends an empty value; "name:" alone would delete the header.
    if (is_blank(value))
      lines.push_back(name + ";");
    else
      lines.push_back(std::string(name).append(": ").append(value));
  }
  // A page that sent its own Accept in any case keeps it and gets no default.
  if (!headers.contains("accept"))
    lines.emplace_back("accept: */*");
  return lines;
}

} // namespace orvanta
