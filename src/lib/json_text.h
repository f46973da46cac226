#pragma once

#include "lib/commands.h"

#include <string_view>

namespace orvanta {

// Parses JSON text like json::parse(text, nullptr, false) (a discarded value when it is not JSON),
// but moves each decoded string into the tree instead of copying it: an argument of hundreds of
// megabytes then exists once after decoding, not twice.
json parse_json_text(std::string_view text);

} // namespace orvanta
