#pragma once

#include "lib/headers.h"

#include <cstdint>
#include <string_view>

namespace orvanta {

// The head of the response a transfer ends with, built from the client's header lines. Each
// status line starts a new head, so the heads of redirects and interim answers are dropped.
class response_head {
public:
  // One line as the client hands it over, line end included.
  void feed_line(std::string_view line);

  [[nodiscard]] std::uint16_t status() const { return m_status; }
  // Names lower case, each once with its last value; values that are not visible ASCII are "".
  [[nodiscard]] const header_list &headers() const { return m_headers; }
  // A whole head arrived that the client will neither follow nor replace.
  [[nodiscard]] bool is_final() const;
  [[nodiscard]] bool is_success() const { return m_status >= 200 && m_status <= 299; }

private:
  void start(std::string_view status_line);
  void add(std::string_view field_line);

  std::uint16_t m_status = 0;
  header_list m_headers;
  bool m_in_head = false;
  bool m_ended = false;
  bool m_has_location = false;
};

} // namespace orvanta
