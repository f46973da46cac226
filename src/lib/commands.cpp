/*
 * call_reply delivers at most one answer per call, with an atomic flag so later or concurrent
 * answers are dropped. The command table maps a name to its handler by exact, linear match. The
 * helpers build the error texts the page sees.
 */
#include "lib/commands.h"

#include "lib/relay.h"

#include <array>
#include <utility>

namespace orvanta {

call_reply::~call_reply() {
  // A reply dropped unanswered rejects itself, so the page's call is not left waiting.
  if (!m_answered.load())
    answer(fail("call dropped before it was answered"));
}

void call_reply::resolve_text(std::vector<std::string> json_text, budget_hold held) {
  // Without a text sink the pieces are joined and parsed here, so they must join into one valid
  // JSON value.
  if (!m_deliver_text) {
    std::string whole;
    for (const auto &piece : json_text)
      whole += piece;
    answer(json::parse(whole));
    return;
  }
  // The flag is set before delivery, so a second resolve_text or answer on another thread returns
  // without delivering.
  if (m_answered.exchange(true))
    return;
  m_deliver_text(std::move(json_text), std::move(held));
}

void call_reply::answer(result<json> outcome) {
  if (m_answered.exchange(true))
    return;
  // With no sink the reply is still marked answered, and nothing is delivered.
  if (m_deliver)
    m_deliver(std::move(outcome));
}

namespace {

using handler = void (*)(command_call, const host_services &);

struct command_row {
  std::string_view name;
  handler run;
};

constexpr std::array<command_row, 4> command_table{{
    {"open_relay_body", &handle_open_relay_body},
    {"proxy_volc_asr", &handle_proxy_volc_asr},
    {"proxy_llm", &handle_proxy_llm},
    {"start_proxy_llm_stream", &handle_start_proxy_llm_stream},
}};

} // namespace

bool invoke_handler(command_call &call, const host_services &host) {
  for (const auto &row : command_table) {
    if (row.name == call.name) {
      // The call is moved into the handler, so after a true return it is moved-from; a false
      // return leaves it whole for command_not_found.
      row.run(std::move(call), host);
      return true;
    }
  }
  return false;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::string missing_key(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

} // namespace orvanta
