/*
 * Stands in for the page and the environment in host tests: environment variables are changed for
 * a scope and then restored, a command's reply becomes a blocking wait, and emitted events are
 * recorded. Each callback shares a mutex-guarded state with its owner. The owner's wait sleeps on
 * that state's condition variable until the callback fills it or a 20 s guard runs out.
 */
#include "support/relay_harness.h"

#include <chrono>

namespace orvanta::test {

namespace {

constexpr auto hang_guard = std::chrono::seconds(20);

std::optional<std::string> read_env(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

// The old value is read first, so the destructor puts back exactly that value, or its absence.
scoped_env::scoped_env(std::string name, std::optional<std::string> value)
    : m_name(std::move(name)), m_saved(read_env(m_name)) {
  if (value)
    ::setenv(m_name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(m_name.c_str());
}

scoped_env::~scoped_env() {
  if (m_saved)
    ::setenv(m_name.c_str(), m_saved->c_str(), 1);
  else
    ::unsetenv(m_name.c_str());
}

no_proxies::no_proxies() {
  // scoped_env can be neither copied nor moved, so each one is held through a pointer.
  for (const char *name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"})
    m_cleared.push_back(std::make_unique<scoped_env>(name, std::nullopt));
}

reply_capture::reply_capture() : m_state(std::make_shared<state>()) {
  // The callback holds the shared state rather than this, so an answer that arrives after the
  // capture is gone still lands in live memory.
  m_reply = std::make_shared<call_reply>([shared = m_state](result<json> outcome) {
    std::lock_guard lock(shared->mutex);
    call_outcome got;
    got.ok = outcome.ok();
    if (got.ok)
      got.value = std::move(outcome).value();
    else
      got.message = outcome.message();
    shared->outcome = std::move(got);
    shared->changed.notify_all();
  });
}

call_outcome reply_capture::wait(const std::function<std::size_t()> &progress) {
  std::unique_lock lock(m_state->mutex);
  std::size_t seen = progress ? progress() : 0;
  while (
      !m_state->changed.wait_for(lock, hang_guard, [&] { return m_state->outcome.has_value(); })) {
    const std::size_t now = progress ? progress() : seen;
    if (now == seen)
      return {false, nullptr, "no answer: the call hung"};
    seen = now;
  }
  return *m_state->outcome;
}

bool reply_capture::answered() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->outcome.has_value();
}

event_log::event_log() : m_state(std::make_shared<state>()) {}

host_services event_log::services() const { return services(nullptr); }

host_services event_log::services(std::shared_ptr<delivery_backlog> backlog) const {
  // The backlog grows by the size of the serialized payload before the event is recorded.
  auto emit = [shared = m_state, backlog](std::string event, json payload) {
    if (backlog)
      backlog->add(payload.dump().size());
    std::lock_guard lock(shared->mutex);
    shared->events.push_back({std::move(event), std::move(payload)});
    shared->changed.notify_all();
  };
  return host_services{std::move(emit), std::move(backlog)};
}

bool event_log::wait_for(const std::function<bool(const std::vector<host_event> &)> &seen) {
  std::unique_lock lock(m_state->mutex);
  return m_state->changed.wait_for(lock, hang_guard, [&] { return seen(m_state->events); });
}

bool event_log::wait_for_done(std::size_t count) {
  return wait_for([count](const std::vector<host_event> &events) {
    std::size_t done = 0;
    for (const auto &event : events)
      done += event.name == "llm_stream_done" ? 1 : 0;
    return done >= count;
  });
}

std::vector<host_event> event_log::events() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->events;
}

std::vector<host_event> event_log::events_of(const std::string &request_id) const {
  std::vector<host_event> own;
  for (auto &event : events())
    if (event.payload.value("requestId", std::string()) == request_id)
      own.push_back(event);
  return own;
}

// take_reply moves the reply out, so a second call made with the same capture carries a null
// reply.
command_call make_call(std::string name, json args, reply_capture &capture) {
  return command_call{std::move(name), std::move(args), capture.take_reply()};
}

} // namespace orvanta::test
