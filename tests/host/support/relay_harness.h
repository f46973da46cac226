#pragma once

#include "lib/commands.h"
#include "lib/relay_backlog.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::test {

// Sets (or, with nullopt, removes) one environment variable for a scope.
class scoped_env {
public:
  scoped_env(std::string name, std::optional<std::string> value);
  ~scoped_env();
  scoped_env(const scoped_env &) = delete;
  scoped_env &operator=(const scoped_env &) = delete;

private:
  std::string m_name;
  std::optional<std::string> m_saved;
};

// Removes every proxy variable for a scope, so loopback calls go straight to the server.
class no_proxies {
public:
  no_proxies();

private:
  std::vector<std::unique_ptr<scoped_env>> m_cleared;
};

struct call_outcome {
  bool ok = false;
  json value;
  std::string message;
};

// The page's side of one call: its reply, and a wait for the answer.
class reply_capture {
public:
  reply_capture();
  // Hands the reply over once, as the bridge does: dropped unanswered by its taker, it rejects.
  [[nodiscard]] std::shared_ptr<call_reply> take_reply() { return std::move(m_reply); }
  // Gives up (as a failed outcome) only when no answer comes in 20 s, which means a hang. With
  // `progress` (a count that grows while the call still moves bytes), the 20 s run from the last
  // growth, so a long transfer on a loaded machine is not taken for a hang.
  call_outcome wait(const std::function<std::size_t()> &progress = {});
  [[nodiscard]] bool answered() const;

private:
  struct state {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<call_outcome> outcome;
  };
  std::shared_ptr<state> m_state;
  std::shared_ptr<call_reply> m_reply;
};

struct host_event {
  std::string name;
  json payload;
};

// Records emitted events in order; stands in for the page's listeners.
class event_log {
public:
  event_log();
  [[nodiscard]] host_services services() const;
  // As the window does: each event's payload size is added to `backlog` until the test removes it.
  [[nodiscard]] host_services services(std::shared_ptr<delivery_backlog> backlog) const;
  // Waits until `count` "llm_stream_done" events arrived (20 s guard against hangs).
  bool wait_for_done(std::size_t count);
  // Waits until some event satisfies `seen` (same guard).
  bool wait_for(const std::function<bool(const std::vector<host_event> &)> &seen);
  [[nodiscard]] std::vector<host_event> events() const;
  [[nodiscard]] std::vector<host_event> events_of(const std::string &request_id) const;

private:
  struct state {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<host_event> events;
  };
  std::shared_ptr<state> m_state;
};

// A command call as the bridge makes it.
command_call make_call(std::string name, json args, reply_capture &capture);

} // namespace orvanta::test
