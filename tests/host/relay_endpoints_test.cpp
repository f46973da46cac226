/*
 * Checks how relay endpoint inputs map to full upstream URLs. Each parameterized case sets the
 * origin environment variables through test::scoped_env for that test's scope. It then calls
 * resolve_asr_endpoint or resolve_llm_endpoint and either compares the resulting URL or expects a
 * fixed error message. A last test unsets or empties the origin variables to pin the built-in
 * default origins.
 */
#include "lib/endpoints.h"

#include "support/relay_harness.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

using test::PrintTo;

// One mapping check: the lambda at each instantiation uses name as the gtest case name, so it must
// be unique and a valid identifier.
struct mapping_case {
  std::string name;
  std::string input;
  std::string url; // "" when it fails
};

class RelayAsrEndpointTest : public testing::TestWithParam<mapping_case> {};

TEST_P(RelayAsrEndpointTest, MapsKeywordOrFails) {
  // The origin ends in a slash, yet the expected URLs have a single slash before "api", so these
  // cases also pin that joining origin and path does not double it.
  const test::scoped_env origin("ORVANTA_ASR_ORIGIN", "http://asr.test/");
  auto url = resolve_asr_endpoint(GetParam().input);
  if (GetParam().url.empty()) {
    ASSERT_FALSE(url);
    EXPECT_EQ(url.message(), "invalid endpoint");
  } else {
    ASSERT_TRUE(url) << url.message();
    EXPECT_EQ(*url, GetParam().url);
  }
}

const std::string submit_url = "http://asr.test/api/v3/auc/bigmodel/submit";
const std::string query_url = "http://asr.test/api/v3/auc/bigmodel/query";

// Surrounding blanks (including the bytes in unicode_space and a trailing line feed) are trimmed
// and letter case is ignored. A trailing slash, an inner space, an empty input or an unknown
// keyword such as "status" must fail.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayAsrEndpointTest,
    testing::Values(mapping_case{"submit", "submit", submit_url},
                    mapping_case{"blanks_around", "  Submit\t", submit_url},
                    mapping_case{"upper_case", "SUBMIT", submit_url},
                    mapping_case{"line_feed_after", "Query\n", query_url},
                    mapping_case{"unicode_space", "\xE3\x80\x80query\xE2\x80\x83", query_url},
                    mapping_case{"slash_after", "submit/", ""}, mapping_case{"empty", "", ""},
                    mapping_case{"status", "status", ""},
                    mapping_case{"inner_space", "sub mit", ""}),
    [](const auto &info) { return info.param.name; });

class RelayLlmEndpointTest : public testing::TestWithParam<mapping_case> {};

TEST_P(RelayLlmEndpointTest, MapsByTheEndingOrFails) {
  // The chat and responses paths are resolved against different origins, so a case routed to the
  // wrong origin shows up in the expected URL.
  const test::scoped_env chat("ORVANTA_LLM_CHAT_ORIGIN", "http://chat.test");
  const test::scoped_env responses("ORVANTA_LLM_RESPONSES_ORIGIN", "http://responses.test");
  auto url = resolve_llm_endpoint(GetParam().input);
  if (GetParam().url.empty()) {
    ASSERT_FALSE(url);
    EXPECT_EQ(url.message(), "invalid llm api url");
  } else {
    ASSERT_TRUE(url) << url.message();
    EXPECT_EQ(*url, GetParam().url);
  }
}

const std::string chat_url = "http://chat.test/v1/chat/completions";
const std::string responses_url = "http://responses.test/api/v3/responses";

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayLlmEndpointTest,
    testing::Values(
        mapping_case{"chat", "/api/llm/chat/completions", chat_url},
        mapping_case{"responses_upper_with_blanks", "  /API/LLM/RESPONSES \n", responses_url},
        mapping_case{"longer_path", "/proxy/v2/api/llm/responses", responses_url},
        mapping_case{"absolute_url", "https://example.com/api/llm/chat/completions", chat_url},
        mapping_case{"chat_then_slash", "/api/llm/chat/completions/", ""},
        mapping_case{"responses_then_query", "/api/llm/responses?stream=true", ""},
        mapping_case{"other_path", "/api/llm/embeddings", ""},
        mapping_case{"prefix_only", "/api/llm/", ""}, mapping_case{"empty", "", ""}),
    [](const auto &info) { return info.param.name; });

TEST(RelayEndpointTest, OriginsHaveDefaults) {
  // An unset variable (std::nullopt) and one set to the empty string are both expected to fall
  // back to the default origin.
  const test::scoped_env asr("ORVANTA_ASR_ORIGIN", std::nullopt);
  const test::scoped_env chat("ORVANTA_LLM_CHAT_ORIGIN", std::nullopt);
  const test::scoped_env responses("ORVANTA_LLM_RESPONSES_ORIGIN", "");
  EXPECT_EQ(*resolve_asr_endpoint("query"),
            "https://openspeech.bytedance.com/api/v3/auc/bigmodel/query");
  EXPECT_EQ(*resolve_llm_endpoint("/api/llm/chat/completions"),
            "https://api.deepseek.com/v1/chat/completions");
  EXPECT_EQ(*resolve_llm_endpoint("/api/llm/responses"),
            "https://ark.cn-beijing.volces.com/api/v3/responses");
}

} // namespace
} // namespace orvanta
