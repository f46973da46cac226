/*
 * Builds the head of a transfer's final response from header lines fed one at a time. A status
 * line resets everything through start, field lines pass through add into a lowercase list with
 * one entry per name, and a blank line closes the head. An interim head is simply overwritten by
 * the next status line.
 */
#include "lib/response_head.h"

#include <algorithm>

namespace orvanta {

namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

// Takes the three digits after the first space, so "HTTP/1.1 200 OK" gives 200; a missing space, a
// short line or a non-digit gives 0, which is_final never accepts.
std::uint16_t parse_status(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4)
    return 0;
  std::uint16_t code = 0;
  for (const char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9')
      return 0;
    code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
  }
  return code;
}

} // namespace

bool response_head::feed_line(std::string_view line) {
  line = without_line_end(line);
  if (line.starts_with("HTTP/")) {
    start(line);
  } else if (!m_in_head) {
    return false; // trailers after the body belong to no head
  } else if (line.empty()) {
    m_in_head = false;
    m_ended = true;
    return true;
  } else {
    add(line);
  }
  return false;
}

bool response_head::is_redirect() const {
  return is_final() && m_status >= 300 && m_status <= 399 && m_status != 304 && m_has_location;
}

void response_head::start(std::string_view status_line) {
  m_status = parse_status(status_line);
  m_headers.clear();
  m_in_head = true;
  m_ended = false;
  m_has_location = false;
  m_location.clear();
}

void response_head::add(std::string_view field_line) {
  const auto colon = field_line.find(':');
  if (colon == std::string_view::npos || !is_header_token(field_line.substr(0, colon)))
    return; // not a field line; the client let it through, we have no name to list it under
  std::string name = to_lower_ascii(field_line.substr(0, colon));
  const std::string_view raw_value = trim_blanks(field_line.substr(colon + 1));
  std::string value = is_visible_header_value(raw_value) ? std::string(raw_value) : std::string();
  if (name == "location" && !m_has_location) {
    m_has_location = true;
    m_location = raw_value;
  }
  // A repeated name replaces its earlier value where it stood; the first Location is kept above
  // even when its listed value was blanked.
  auto same = std::find_if(m_headers.begin(), m_headers.end(),
                           [&](const auto &entry) { return entry.first == name; });
  if (same != m_headers.end())
    same->second = std::move(value);
  else
    m_headers.emplace_back(std::move(name), std::move(value));
}

} // namespace orvanta
