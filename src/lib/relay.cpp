#include "lib/relay.h"

namespace orvanta {

// Placeholder until the relays land: every call rejects plainly.
void handle_proxy_volc_asr(command_call call, const host_services &) {
  call.reply->reject("proxy_volc_asr is not available yet");
}
void handle_proxy_llm(command_call call, const host_services &) {
  call.reply->reject("proxy_llm is not available yet");
}
void handle_start_proxy_llm_stream(command_call call, const host_services &) {
  call.reply->reject("start_proxy_llm_stream is not available yet");
}
void relays_shutdown() {}

} // namespace orvanta
