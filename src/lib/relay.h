#pragma once

#include "lib/commands.h"

namespace orvanta {

// The three relay commands. Each returns at once: the work runs on the I/O runtime and answers
// `call.reply` (and, for the stream, emits its events) from there.
void handle_proxy_volc_asr(command_call call, const host_services &host);
void handle_proxy_llm(command_call call, const host_services &host);
void handle_start_proxy_llm_stream(command_call call, const host_services &host);

// Prepares the HTTP client library; call once at start, before any other thread exists.
void http_global_init();

// Ends the I/O runtime: running calls are dropped (their replies reject) and its thread joined.
// Streams still running end without further events.
void relays_shutdown();

} // namespace orvanta
