/*
 * Builds the app_context from two JSON texts linked into the host between start and end symbols.
 * The app text gives the product name, version, identifier and window settings; the permissions
 * text gives the grant. Every key is read with at(), so a missing key or a wrong type throws a
 * json exception. That exception is caught and returned as one failure marked "invalid
 * configuration". The asset table is only pointed to, so it must outlive the context.
 */
#include "lib/config.h"

#include <nlohmann/json.hpp>

// Each embedded file is bounded by a start and an end symbol; its byte count is their difference.
extern "C" const unsigned char orvanta_config_app[];
extern "C" const unsigned char orvanta_config_app_end[];
extern "C" const unsigned char orvanta_config_permissions[];
extern "C" const unsigned char orvanta_config_permissions_end[];

namespace orvanta {

std::string_view embedded_text(const unsigned char *begin, const unsigned char *end) {
  // The view spans end - begin bytes with no terminating NUL.
  return {reinterpret_cast<const char *>(begin), static_cast<std::size_t>(end - begin)};
}

result<app_context> parse_context(std::string_view app_json, std::string_view permissions_json,
                                  const embedded_asset_table &assets) {
  try {
    const auto app = nlohmann::json::parse(app_json);
    const auto grant = nlohmann::json::parse(permissions_json);
    app_context ctx;
    ctx.product_name = app.at("productName").get<std::string>();
    ctx.version = app.at("version").get<std::string>();
    ctx.identifier = app.at("identifier").get<std::string>();
    const auto &win = app.at("window");
    ctx.window.label = win.at("label").get<std::string>();
    ctx.window.url = win.at("url").get<std::string>();
    ctx.window.title = win.at("title").get<std::string>();
    ctx.window.width = win.at("width").get<int>();
    ctx.window.height = win.at("height").get<int>();
    ctx.window.devtools = win.at("devtools").get<bool>();
    ctx.window.drag_drop_enabled = win.at("dragDropEnabled").get<bool>();
    ctx.window.incognito = win.at("incognito").get<bool>();
    // get<std::vector<std::string>> throws when any element is not a string, which lands in the
    // catch below.
    ctx.grant.windows = grant.at("windows").get<std::vector<std::string>>();
    ctx.grant.origin = grant.at("origin").get<std::string>();
    ctx.grant.commands = grant.at("commands").get<std::vector<std::string>>();
    // The allowed scope patterns sit one level down, under fileScope.allow.
    ctx.grant.file_scope = grant.at("fileScope").at("allow").get<std::vector<std::string>>();
    // Only the address is kept; the table is not copied.
    ctx.assets = &assets;
    return ctx;
  } catch (const nlohmann::json::exception &e) {
    return fail(std::string("invalid configuration: ") + e.what());
  }
}

result<app_context> generated_context(const embedded_asset_table &assets) {
  // Both texts are the linked-in files; parse_context does the work, so tests can pass their own
  // texts to it.
  return parse_context(embedded_text(orvanta_config_app, orvanta_config_app_end),
                       embedded_text(orvanta_config_permissions, orvanta_config_permissions_end),
                       assets);
}

} // namespace orvanta
