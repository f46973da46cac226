/*
 * Cuts a message to its first `limit` code points and appends "…" only when something was dropped.
 */
#include "lib/page_message.h"

#include "lib/utf8.h"

namespace orvanta {

std::string shown_message(std::string_view text, std::size_t limit) {
  const std::string_view kept = first_code_points(text, limit);
  if (kept.size() == text.size())
    return std::string(text);
  return std::string(kept) + "…";
}

} // namespace orvanta
