/*
 * Parses a whole string of JSON by handing it to the iterator overload that moves decoded strings.
 */
#include "lib/json_text.h"

namespace orvanta {

// The view's characters must outlive the call; the returned tree keeps no reference to them.
json parse_json_text(std::string_view text) { return parse_json_text(text.begin(), text.end()); }

} // namespace orvanta
