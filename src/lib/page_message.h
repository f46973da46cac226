#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta {

// A message window shows at most this many characters of the page's text. GTK lays a label out
// whole on the main thread (a million characters held the window for seconds); 2,000 is a page
// of reading, far more than any message the page itself shows.
inline constexpr std::size_t shown_message_limit = 2000;

// The text a message window shows: `text` (valid UTF-8) cut after `limit` code points, the cut
// marked by "…".
std::string shown_message(std::string_view text, std::size_t limit = shown_message_limit);

} // namespace orvanta
