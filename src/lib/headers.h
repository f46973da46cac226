#pragma once

#include "lib/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta {

// Header pairs in order: the page's map as it came, or a response's map.
using header_list = std::vector<std::pair<std::string, std::string>>;

// The request's headers after the checks: names lower case, each name once.
struct header_set {
  header_list entries;
  [[nodiscard]] bool contains(std::string_view lower_name) const;
};

bool is_header_token(std::string_view name);
// Any byte but the controls 0x00-0x08, 0x0A-0x1F and 0x7F; tab and 0x80 and above pass.
bool is_request_header_value(std::string_view value);
// Every byte visible ASCII (0x20-0x7E) or tab.
bool is_visible_header_value(std::string_view value);

std::string to_lower_ascii(std::string_view text);

// Checks the page's headers in its order; a later name replaces an earlier one without regard to
// case. "invalid header name: {name}" / "invalid header value: {name}" (never the value). Names
// that frame the request or belong to one hop (content-length, transfer-encoding, host,
// connection, keep-alive, te, trailer, upgrade, proxy-*) pass the checks and are then left out.
result<header_set> build_header_set(const header_list &page_headers);

// The lines to hand the HTTP client so that the wire carries exactly the set plus "accept: */*"
// when the set has no Accept: the client's own Content-Type, Expect and Accept are switched off
// and empty values use the form that sends an empty header instead of removing it.
std::vector<std::string> wire_header_lines(const header_set &headers);

} // namespace orvanta
