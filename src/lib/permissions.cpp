/*
 * Splits facility call names and checks a call against a permission grant. check_facility_call
 * rebuilds the "facility|command" key that parse_facility_command splits. It then requires, in
 * order, that the grant lists the key, that it lists the calling window, and that the call came
 * from the top frame of a document of the grant's origin. The first check that fails names the
 * reason.
 */
#include "lib/permissions.h"

#include <algorithm>

namespace orvanta {

std::optional<facility_command> parse_facility_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix))
    return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto bar = name.find('|');
  // Both parts must be non-empty: "plugin:|x", "plugin:fs|" and "plugin:fs" give nothing; a second
  // bar stays in the command.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size())
    return std::nullopt;
  return facility_command{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool is_own_origin(const permission_grant &grant, std::string_view url) {
  if (!url.starts_with(grant.origin))
    return false;
  const auto rest = url.substr(grant.origin.size());
  // "orvanta://localhost.evil" must not pass for our origin.
  return rest.empty() || rest.front() == '/';
}

result<unit> check_facility_call(const permission_grant &grant, const facility_command &cmd,
                                 const call_origin &origin) {
  const std::string key = cmd.facility + "|" + cmd.command;
  const std::string shown = "plugin:" + key;
  if (std::find(grant.commands.begin(), grant.commands.end(), key) == grant.commands.end())
    return fail(shown + " not allowed");
  if (std::find(grant.windows.begin(), grant.windows.end(), origin.window_label) ==
      grant.windows.end())
    return fail(shown + " not allowed on window " + origin.window_label);
  if (!origin.top_frame || !is_own_origin(grant, origin.document_url))
    return fail(shown + " not allowed from this origin");
  return unit{};
}

} // namespace orvanta
