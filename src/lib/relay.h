#pragma once

#include "lib/commands.h"

#include <cstddef>

namespace orvanta {

// A one-shot answer's body is held whole, so it is bounded; a longer one fails with "response too
// large: {limit} bytes". Streams have no bound: they are forwarded piece by piece.
constexpr std::size_t one_shot_body_limit = std::size_t{256} * 1024 * 1024;

// All one-shot answers held at once share the bound one of them has: what a page can make the
// host hold in answers stays what one answer may take, however many calls it makes. An answer is
// counted as the JSON text it is held as (a control byte escapes to six bytes), from its first
// piece until the page has it; one whose text alone passes 256 MiB is too large. The call whose
// piece would pass the shared bound fails with "request failed: the answers held at once would
// pass 256 MiB".
constexpr std::size_t one_shot_answers_limit = one_shot_body_limit;

// A call that moves no byte either way (none of its body taken, none of its answer sent) for this
// long ends as a failure; any byte starts it over, so a keep-alive byte now and then keeps a call
// alive. Ten minutes is the longest the services keep a call silent (a non-streamed answer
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

// Ends every call running, when the page that made them is gone: their bodies and answers are
// given back before this returns, no stream sends another event, and a one-shot call's reply
// rejects (the page that would hear it is gone). Calls made after it run as usual.
void relays_end_calls();

// Ends the I/O runtime: running calls are dropped (their replies reject) and its thread joined.
// Streams still running end without further events.
void relays_shutdown();

} // namespace orvanta
