/*
 * Checks the compiled-in application context and the permission check built on it.
 * generated_context is given an empty asset table, so the first test covers only the configured
 * values and that the context keeps the table's address. Each permission case passes a plugin
 * command name through parse_facility_command. It then calls check_facility_call with the grant, a
 * window label, the page URL and whether the call comes from the top frame.
 */
#include "lib/config.h"
#include "lib/permissions.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// A value-initialized table with no entries; only its address is compared.
const embedded_asset_table no_assets{};

TEST(ConfigTest, CompiledConstantDescribesTheApp) {
  auto ctx = generated_context(no_assets);
  ASSERT_TRUE(ctx.ok()) << ctx.message();
  EXPECT_EQ(ctx->product_name, "Orvanta");
  EXPECT_EQ(ctx->version, "0.1.0");
  EXPECT_EQ(ctx->identifier, "com.orvanta.app");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.url, "index.html");
  EXPECT_EQ(ctx->window.title, "Orvanta");
  EXPECT_EQ(ctx->window.width, 1440);
  EXPECT_EQ(ctx->window.height, 800);
  EXPECT_TRUE(ctx->window.devtools);
  EXPECT_TRUE(ctx->window.drag_drop_enabled);
  EXPECT_FALSE(ctx->window.incognito);
  EXPECT_EQ(ctx->grant.origin, "orvanta://localhost");
  EXPECT_TRUE(ctx->grant.file_scope.empty());
  EXPECT_EQ(ctx->assets, &no_assets);
}

// Both malformed JSON and a configuration holding only productName are refused.
TEST(ConfigTest, BrokenConfigurationIsAnError) {
  EXPECT_FALSE(parse_context("{", "{}", no_assets).ok());
  EXPECT_FALSE(parse_context(R"({"productName":"x"})", "{}", no_assets).ok());
}

struct grant_case {
  const char *name;
  const char *window;
  const char *url;
  bool top;
  bool allowed;
};

TEST(PermissionTest, ChecksCommandWindowAndOrigin) {
  const auto ctx = generated_context(no_assets);
  ASSERT_TRUE(ctx.ok());
  const grant_case cases[] = {
      {"plugin:fs|read_file", "main", "orvanta://localhost/index.html", true, true},
      {"plugin:fs|write_text_file", "main", "orvanta://localhost/", true, true},
      {"plugin:dialog|save", "main", "orvanta://localhost/index.html", true, true},
      {"plugin:dialog|confirm", "main", "orvanta://localhost/index.html", true, true},
      {"plugin:fs|stat", "main", "orvanta://localhost/index.html", true, false},
      {"plugin:fs|open", "main", "orvanta://localhost/index.html", true, false},
      {"plugin:fs|watch", "main", "orvanta://localhost/index.html", true, false},
      {"plugin:window|set_size", "main", "orvanta://localhost/index.html", true, false},
      {"plugin:window|close", "main", "orvanta://localhost/index.html", true, false},
      {"plugin:fs|read_file", "other", "orvanta://localhost/index.html", true, false},
      {"plugin:fs|read_file", "main", "https://example.com/", true, false},
      {"plugin:fs|read_file", "main", "orvanta://localhost.evil/", true, false},
      {"plugin:fs|read_file", "main", "orvanta://localhost/index.html", false, false},
  };
  for (const auto &c : cases) {
    const auto cmd = parse_facility_command(c.name);
    ASSERT_TRUE(cmd.has_value()) << c.name;
    const auto checked = check_facility_call(ctx->grant, *cmd, {c.window, c.url, c.top});
    EXPECT_EQ(checked.ok(), c.allowed) << c.name << " " << c.window << " " << c.url;
  }
}

// A name needs the plugin: prefix, a non-empty facility and a bar. Names without the prefix,
// without the bar, or with an empty facility give no value. The text is split at the bar into
// facility and command.
TEST(PermissionTest, ParsesOnlyFacilityNames) {
  EXPECT_FALSE(parse_facility_command("proxy_llm").has_value());
  EXPECT_FALSE(parse_facility_command("plugin:fs").has_value());
  EXPECT_FALSE(parse_facility_command("plugin:|x").has_value());
  const auto cmd = parse_facility_command("plugin:dialog|save");
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->facility, "dialog");
  EXPECT_EQ(cmd->command, "save");
}

} // namespace
} // namespace orvanta
