#pragma once

#include "lib/assets.h"
#include "lib/result.h"

#include <string>
#include <vector>

namespace orvanta {

struct window_config {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  bool devtools = false;
  bool drag_drop_enabled = false;
  bool incognito = false;
};

// The page's permission grant: facility commands ("fs|read_file"), the windows they are granted
// to and the origin calls must come from.
struct permission_grant {
  std::vector<std::string> windows;
  std::string origin;
  std::vector<std::string> commands;
  std::vector<std::string> file_scope; // standing scope patterns; empty: only drops and dialogs
};

// Everything the host is told at build time, plus the page it serves.
struct app_context {
  std::string product_name;
  std::string version;
  std::string identifier;
  window_config window;
  permission_grant grant;
  const embedded_asset_table *assets = nullptr;
};

// Builds the configuration from the files of config/ compiled into the host.
result<app_context> generated_context(const embedded_asset_table &assets);

// The bytes of a file linked in with orvanta_embed (cmake/embed.cmake), as text.
std::string_view embedded_text(const unsigned char *begin, const unsigned char *end);

// Same as generated_context, from given texts: the compiled constant's builder, open to tests.
result<app_context> parse_context(std::string_view app_json, std::string_view permissions_json,
                                  const embedded_asset_table &assets);

} // namespace orvanta
