/*
 * Helpers for tests that call host commands. llm_args and asr_args wrap a target URL, headers and
 * a body in a payload object. call_command runs a named command and waits for its captured reply,
 * and answer_with builds a responder that sends fixed bytes.
 */
#include "support/relay_calls.h"

namespace orvanta::test {

json llm_args(const std::string &api_url, json headers, const std::string &body) {
  return {{"payload", {{"apiUrl", api_url}, {"headers", std::move(headers)}, {"body", body}}}};
}

json asr_args(const std::string &endpoint, json headers, const std::string &body) {
  return {{"payload", {{"endpoint", endpoint}, {"headers", std::move(headers)}, {"body", body}}}};
}

call_outcome call_command(const std::string &name, json args, const host_services &host,
                          const std::function<std::size_t()> &progress) {
  reply_capture capture;
  command_call call = make_call(name, std::move(args), capture);
  const host_services quiet{[](std::string, json) {}};
  // A host without an emit function is swapped for one that drops events, and an unhandled name
  // returns not handled at once instead of waiting for a reply.
  if (!invoke_handler(call, host.emit ? host : quiet))
    return {false, nullptr, "not handled"};
  return capture.wait(progress);
}

responder answer_with(std::string raw) {
  return [raw = std::move(raw)](const received_request &, loopback_connection &connection) {
    connection.send(raw);
  };
}

} // namespace orvanta::test
