#pragma once

#include <string_view>

namespace orvanta {

// True when `uri` is a document of exactly `origin` ("orvanta://localhost"): no other scheme,
// host, port or user part, and not a longer host that merely starts the same.
inline bool is_page_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin))
    return false;
  const auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

} // namespace orvanta
