#pragma once

#include "lib/result.h"

#include <string>
#include <string_view>

namespace orvanta {

// Upstream origins, settings of the host read from the environment at each call.
std::string asr_origin();           // ORVANTA_ASR_ORIGIN
std::string llm_chat_origin();      // ORVANTA_LLM_CHAT_ORIGIN
std::string llm_responses_origin(); // ORVANTA_LLM_RESPONSES_ORIGIN

// "submit" / "query", trimmed and lower-cased, to the speech service URL; else "invalid endpoint".
result<std::string> resolve_asr_endpoint(std::string_view keyword);

// The page's model path to an upstream URL by its ending alone; else "invalid llm api url".
result<std::string> resolve_llm_endpoint(std::string_view api_url);

} // namespace orvanta
