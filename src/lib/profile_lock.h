#pragma once

#include "lib/result.h"
#include "lib/unique_fd.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

// The data folder of a running instance: an exclusive lock on a file inside it, held until the
// process ends, and a socket beside it on which later starts on the same folder ask the running
// instance to show its window.
class profile_lock {
public:
  ~profile_lock();
  profile_lock(profile_lock &&) = delete;
  profile_lock &operator=(profile_lock &&) = delete;
  profile_lock(const profile_lock &) = delete;
  profile_lock &operator=(const profile_lock &) = delete;

  // Readable when a later start is waiting for an answer; -1 when there is no socket.
  [[nodiscard]] int requests_fd() const { return m_socket ? m_socket.get() : -1; }

  // Takes the lock on `folder`, or asks the instance holding it to show its window. Gives the
  // lock, or null once the running instance answered. Fails, naming the folder, when the lock is
  // held and its holder does not answer within `patience`.
  static result<std::unique_ptr<profile_lock>>
  claim(const std::string &folder, const std::string &startup_id,
        std::chrono::milliseconds patience = std::chrono::seconds(10));

private:
  profile_lock(unique_fd lock, unique_fd folder, unique_fd socket)
      : m_lock(std::move(lock)), m_folder(std::move(folder)), m_socket(std::move(socket)) {}

  // Closed in the reverse order: the socket first, the lock last.
  unique_fd m_lock;
  unique_fd m_folder;
  unique_fd m_socket;
};

// The later starts waiting on a lock's socket, answered without ever blocking: each step does
// what the sockets allow at once. A start writes its request as soon as it is connected, so a
// peer that stays silent is dropped at its deadline, and with `most` waiting the oldest makes
// way for a newcomer: no local process can stall the loop that runs the steps, nor make it hold
// more than `most` descriptors.
class show_requests {
public:
  using clock = std::chrono::steady_clock;
  using show_fn = std::function<void(const std::string &startup_id)>;
  struct limits {
    // A start that was dropped asks again until its own patience ends (10 s).
    std::chrono::milliseconds deadline{1000};
    std::size_t most = 32;
  };

  // `lock` must outlive this; each request of our own user gets `show` called with the start-up
  // id it brought (empty if none), then its answer.
  show_requests(const profile_lock &lock, show_fn show, limits bounds);
  show_requests(const profile_lock &lock, show_fn show)
      : show_requests(lock, std::move(show), {}) {}
  show_requests(const show_requests &) = delete;
  show_requests &operator=(const show_requests &) = delete;

  // Takes new peers, reads what the waiting ones sent and answers whole requests, drops those
  // whose deadline is not after `now`.
  void step(clock::time_point now);
  // What to wait for before the next step: readable descriptors (the socket first, unless taking
  // peers failed a moment ago, then each waiting peer) or the earliest deadline, if any.
  [[nodiscard]] std::vector<int> descriptors() const;
  [[nodiscard]] std::optional<clock::time_point> next_deadline() const;
  [[nodiscard]] std::size_t waiting() const { return m_peers.size(); }

private:
  struct peer {
    unique_fd fd;
    clock::time_point deadline;
    std::string request;
  };
  void take_new(clock::time_point now);
  // Reads what `from` sent so far; true once it is done with (answered, gone or refused).
  bool read_from(peer &from);

  int m_socket;
  show_fn m_show;
  limits m_limits;
  std::deque<peer> m_peers;                  // in the order they came, so also by deadline
  std::optional<clock::time_point> m_resume; // no new peers before, after accepting failed
};

} // namespace orvanta
