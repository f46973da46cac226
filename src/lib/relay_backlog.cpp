/*
 * Counts the bytes waiting for the page under one mutex, and wakes a stalled reader through
 * on_room once the count falls to half the limit.
 */
#include "lib/relay_backlog.h"

namespace orvanta {

delivery_backlog::delivery_backlog(std::size_t limit, std::function<void()> on_room)
    : m_limit(limit), m_on_room(std::move(on_room)) {}

void delivery_backlog::add(std::size_t bytes) {
  std::lock_guard lock(m_mutex);
  m_bytes += bytes;
}

void delivery_backlog::remove(std::size_t bytes) {
  {
    std::lock_guard lock(m_mutex);
    // Clamped, so removing more than was added leaves zero rather than wrapping.
    m_bytes -= std::min(bytes, m_bytes);
    if (!m_waiting || m_bytes > m_limit / 2)
      return;
    m_waiting = false;
  }
  // Called after the lock is released, so a callback that calls back into this object does not
  // deadlock.
  if (m_on_room)
    m_on_room();
}

bool delivery_backlog::has_room() {
  std::lock_guard lock(m_mutex);
  if (m_bytes <= m_limit)
    return true;
  m_waiting = true;
  return false;
}

std::size_t delivery_backlog::bytes() const {
  std::lock_guard lock(m_mutex);
  return m_bytes;
}

bool delivery_backlog::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiting;
}

} // namespace orvanta
