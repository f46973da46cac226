#pragma once

#include "lib/headers.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

// The head of the response a transfer ends with, built from the client's header lines. Each
// status line starts a new head, so the heads of interim answers are dropped.
class response_head {
public:
  // One line as the client hands it over, line end included. True when it ended a head.
  bool feed_line(std::string_view line);

  [[nodiscard]] std::uint16_t status() const { return m_status; }
  // Names lower case, each once with its last value; values that are not visible ASCII are "".
  [[nodiscard]] const header_list &headers() const { return m_headers; }
  // A whole head arrived that no interim answer's head will replace.
  [[nodiscard]] bool is_final() const { return m_ended && m_status >= 200; }
  // A final 3xx naming where to go (304 never redirects).
  [[nodiscard]] bool is_redirect() const;
  // The first Location value as it came, blanks trimmed.
  [[nodiscard]] const std::string &location() const { return m_location; }
  [[nodiscard]] bool is_success() const { return m_status >= 200 && m_status <= 299; }

private:
  void start(std::string_view status_line);
  void add(std::string_view field_line);

  std::uint16_t m_status = 0;
  header_list m_headers;
  bool m_in_head = false;
  bool m_ended = false;
  bool m_has_location = false;
  std::string m_location;
};

} // namespace orvanta
