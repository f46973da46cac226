#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>

namespace orvanta {

// Bytes of host events handed over for the page but not yet run by it. A stream stops reading
// its upstream while more than the limit waits, so a fast upstream and a busy page can't pile the
// answer up in host memory; reading goes on once the page has caught up to half the limit.
class delivery_backlog {
public:
  // `on_room` runs (on whichever thread removes bytes) when a full backlog has fallen to half.
  delivery_backlog(std::size_t limit, std::function<void()> on_room);

  void add(std::size_t bytes);
  void remove(std::size_t bytes);
  // False while more than the limit waits; the caller is then owed an `on_room`.
  bool has_room();

  [[nodiscard]] std::size_t bytes() const;
  [[nodiscard]] std::size_t limit() const { return m_limit; }
  // Someone found the backlog full and has not been given room yet.
  [[nodiscard]] bool waiting() const;

private:
  const std::size_t m_limit;
  const std::function<void()> m_on_room;
  mutable std::mutex m_mutex;
  std::size_t m_bytes = 0; // guarded by m_mutex
  bool m_waiting = false;  // guarded by m_mutex
};

} // namespace orvanta
