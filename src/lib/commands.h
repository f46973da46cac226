#pragma once

#include "lib/byte_budget.h"
#include "lib/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvanta {

using json = nlohmann::ordered_json;

// The answer of one page call. It may be answered from any thread, exactly once; the sink
// delivers it on the main loop, in order with events. Dropped unanswered, it rejects itself.
class call_reply {
public:
  using sink = std::function<void(result<json>)>;
  // Takes an answer already written as JSON text, in pieces (large answers are written once, as
  // they arrive, and handed on a piece at a time), with the hold that counts them: it is given
  // back once the page has the answer. Without one, such an answer is joined, parsed and handed
  // to `sink`.
  using text_sink = std::function<void(std::vector<std::string> json_text, budget_hold held)>;

  explicit call_reply(sink deliver, text_sink deliver_text = {})
      : m_deliver(std::move(deliver)), m_deliver_text(std::move(deliver_text)) {}
  call_reply(const call_reply &) = delete;
  call_reply &operator=(const call_reply &) = delete;
  ~call_reply();

  void resolve(json value) { answer(std::move(value)); }
  // The pieces joined must be one valid JSON value; `held` counts them until they are delivered.
  void resolve_text(std::vector<std::string> json_text, budget_hold held = {});
  void reject(std::string message) { answer(fail(std::move(message))); }
  void answer(result<json> outcome);
  [[nodiscard]] bool answered() const { return m_answered.load(); }

private:
  sink m_deliver;
  text_sink m_deliver_text;
  std::atomic<bool> m_answered{false};
};

class delivery_backlog;
class relay_body_store;

// What the host lends to command handlers. `emit` is thread-safe and keeps order: events and
// answers reach the page in the order they were handed over. `backlog`, where present, counts
// what `emit` handed over until the page has run it.
struct host_services {
  std::function<void(std::string event, json payload)> emit;
  std::shared_ptr<delivery_backlog> backlog{};
  // Bodies the page uploaded for its relay calls, where the host takes uploads.
  std::shared_ptr<relay_body_store> bodies{};
};

struct command_call {
  std::string name;
  json args; // the object of named arguments the page passed
  std::shared_ptr<call_reply> reply;
};

// The command table: exact, case-sensitive names. Returns false (and leaves the call alone)
// for names it does not know; the bridge then answers with `command_not_found`.
bool invoke_handler(command_call &call, const host_services &host);

std::string command_not_found(std::string_view name);

// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The reason for a missing key: "command {name} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);

// Reads named argument `key` of `call` with `reader`, which reports a reason on failure; the
// reason comes back wrapped in the argument error text. A call that is not const hands the
// argument over to the reader (moved out), so large texts are not copied.
template <typename T, typename Call, typename Reader>
result<T> read_arg(Call &call, std::string_view key, Reader &&reader) {
  static_assert(std::is_same_v<std::remove_const_t<Call>, command_call>);
  const auto found = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || found == call.args.end() || found->is_null())
    return fail(invalid_args(call.name, key, missing_key(call.name, key)));
  result<T> value = [&] {
    if constexpr (std::is_const_v<Call>)
      return reader(*found);
    else
      return reader(std::move(*found));
  }();
  if (!value)
    return fail(invalid_args(call.name, key, value.message()));
  return value;
}

} // namespace orvanta
