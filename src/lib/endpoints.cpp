/*
 * Turns the page's short service names into full upstream URLs. Each origin is read from its
 * environment variable at every call, falls back to a built-in origin when the variable is unset
 * or empty, and loses any trailing slashes. The speech keyword and the model path are trimmed and
 * lower-cased before matching, and anything unmatched fails.
 */
#include "lib/endpoints.h"

#include "lib/utf8.h"

#include <cstdlib>

namespace orvanta {

namespace {

std::string origin_from_env(const char *variable, std::string_view fallback) {
  const char *value = std::getenv(variable);
  std::string origin = value != nullptr && *value != '\0' ? value : std::string(fallback);
  // The paths below start with "/"; an origin written with a trailing slash must not double it.
  while (!origin.empty() && origin.back() == '/')
    origin.pop_back();
  return origin;
}

std::string normalized(std::string_view text) {
  return lower_for_keyword(trim_unicode_space(text));
}

} // namespace

std::string asr_origin() {
  return origin_from_env("ORVANTA_ASR_ORIGIN", "https://openspeech.bytedance.com");
}

std::string llm_chat_origin() {
  return origin_from_env("ORVANTA_LLM_CHAT_ORIGIN", "https://api.deepseek.com");
}

std::string llm_responses_origin() {
  return origin_from_env("ORVANTA_LLM_RESPONSES_ORIGIN", "https://ark.cn-beijing.volces.com");
}

result<std::string> resolve_asr_endpoint(std::string_view keyword) {
  const std::string key = normalized(keyword);
  if (key == "query")
    return asr_origin() + "/api/v3/auc/bigmodel/query";
  if (key == "submit")
    return asr_origin() + "/api/v3/auc/bigmodel/submit";
  return fail("invalid endpoint");
}

// Only the ending counts, so any prefix works: " /X/Api/LLM/Chat/Completions " normalizes to
// "/x/api/llm/chat/completions" and gives the chat origin plus "/v1/chat/completions".
result<std::string> resolve_llm_endpoint(std::string_view api_url) {
  const std::string path = normalized(api_url);
  if (path.ends_with("/api/llm/responses"))
    return llm_responses_origin() + "/api/v3/responses";
  if (path.ends_with("/api/llm/chat/completions"))
    return llm_chat_origin() + "/v1/chat/completions";
  return fail("invalid llm api url");
}

} // namespace orvanta
