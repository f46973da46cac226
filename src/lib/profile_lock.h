#pragma once

#include "lib/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvanta {

// The data folder of a running instance: an exclusive lock on a file inside it, held until the
// process ends, and a socket beside it on which later starts on the same folder ask the running
// instance to show its window.
class profile_lock {
public:
  ~profile_lock();
  profile_lock(const profile_lock &) = delete;
  profile_lock &operator=(const profile_lock &) = delete;

  // Readable when a later start is waiting for an answer.
  [[nodiscard]] int requests_fd() const { return m_socket; }
  // Answers the waiting starts: each one from our own user gets `show` called with the start-up
  // id it brought (empty if none) and its answer. Does not wait for a start that is not there.
  void answer(const std::function<void(const std::string &startup_id)> &show) const;

  // Takes the lock on `folder`, or asks the instance holding it to show its window. Gives the
  // lock, or null once the running instance answered. Fails, naming the folder, when the lock is
  // held and its holder does not answer within `patience`.
  static result<std::unique_ptr<profile_lock>>
  claim(const std::string &folder, const std::string &startup_id,
        std::chrono::milliseconds patience = std::chrono::seconds(10));

private:
  profile_lock(int lock, int folder, int socket)
      : m_lock(lock), m_folder(folder), m_socket(socket) {}

  int m_lock;
  int m_folder;
  int m_socket;
};

} // namespace orvanta
