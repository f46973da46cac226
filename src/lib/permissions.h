#pragma once

#include "lib/config.h"
#include "lib/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// Who is calling: the window's label and the URL of the document that made the call.
struct call_origin {
  std::string window_label;
  std::string document_url;
  bool top_frame = false;
};

// A facility call, "plugin:{facility}|{command}", split.
struct facility_command {
  std::string facility;
  std::string command;
};

// Parses "plugin:fs|read_file"; absent for names that are not facility calls.
std::optional<facility_command> parse_facility_command(std::string_view name);

// True when `url` is a document of our own origin ("orvanta://localhost/...").
bool is_own_origin(const permission_grant &grant, std::string_view url);

// The three checks of every facility call: granted, from a granted window, from our own page.
result<unit> check_facility_call(const permission_grant &grant, const facility_command &cmd,
                                 const call_origin &origin);

} // namespace orvanta
