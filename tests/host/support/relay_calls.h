#pragma once

#include "support/loopback_server.h"
#include "support/relay_harness.h"

#include <string>

namespace orvanta::test {

// {"payload": {"apiUrl", "headers", "body"}} as the page sends it.
json llm_args(const std::string &api_url, json headers, const std::string &body);
// {"payload": {"endpoint", "headers", "body"}}.
json asr_args(const std::string &endpoint, json headers, const std::string &body);

// Dispatches through the command table and waits for the answer (see reply_capture::wait for
// `progress`).
call_outcome call_command(const std::string &name, json args, const host_services &host = {},
                          const std::function<std::size_t()> &progress = {});

// A script that sends `raw` and closes.
responder answer_with(std::string raw);

} // namespace orvanta::test
