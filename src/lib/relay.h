#pragma once

#include "lib/commands.h"

#include <cstddef>

namespace orvanta {

// A one-shot answer's body is held whole, so it is bounded; a longer one fails with "response too
// large: {limit} bytes". Streams have no bound: they are forwarded piece by piece.
constexpr std::size_t one_shot_body_limit = std::size_t{256} * 1024 * 1024;

// All one-shot answers held at once, while they arrive, share the bound one of them has: what a
// page can make the host hold in answers stays what one answer may take, however many calls it
// makes. The call whose piece would pass it fails with "request failed: the answers held at once
// would pass 256 MiB".
constexpr std::size_t one_shot_answers_limit = one_shot_body_limit;

// A call whose upstream takes none of its body and sends no byte of its answer for this long ends
// as a failure. Ten minutes is the longest the services keep a call silent (a non-streamed answer
// from a thinking model, their clients' default wait); a stream's tokens or keep-alive comments
// come far more often, so a stream that goes on arriving is never cut.
constexpr long relay_stall_seconds = 600;

// Opens an upload for one relay call's body: answers {"id", "url"}, the ticket and the address
// (see relay_bodies.h). A relay call then names it as its argument "bodyUpload", with an empty
// body in its payload, and sends the uploaded body instead.
void handle_open_relay_body(command_call call, const host_services &host);

// The three relay commands. Each returns at once: the work runs on the I/O runtime and answers
// `call.reply` (and, for the stream, emits its events) from there. A handler owns its call, so
// only the running work keeps the reply alive.
void handle_proxy_volc_asr(command_call call, const host_services &host);
void handle_proxy_llm(command_call call, const host_services &host);
void handle_start_proxy_llm_stream(command_call call, const host_services &host);

// Lets streams that waited for the page read their upstreams again (thread-safe).
void relays_resume_paused();

// Ends the I/O runtime: running calls are dropped (their replies reject) and its thread joined.
// Streams still running end without further events.
void relays_shutdown();

} // namespace orvanta
