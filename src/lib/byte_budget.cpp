/*
 * Counts bytes against one shared limit under a mutex, and budget_hold ties a count to its owner
 * so it goes back on release, move-assignment or destruction.
 */
#include "lib/byte_budget.h"

#include <algorithm>
#include <utility>

namespace orvanta {

bool byte_budget::take(std::size_t bytes) {
  const std::lock_guard guard(m_mutex);
  // Written as bytes > limit - held so a huge request cannot overflow; held never passes the
  // limit, so the subtraction does not wrap.
  if (bytes > m_limit - m_held)
    return false;
  m_held += bytes;
  return true;
}

void byte_budget::give_back(std::size_t bytes) {
  const std::lock_guard guard(m_mutex);
  // Clamped so returning more than is held leaves zero instead of wrapping.
  m_held -= std::min(bytes, m_held);
}

std::size_t byte_budget::held() const {
  const std::lock_guard guard(m_mutex);
  return m_held;
}

budget_hold::budget_hold(budget_hold &&other) noexcept
    : m_budget(std::move(other.m_budget)), m_bytes(std::exchange(other.m_bytes, 0)) {}

budget_hold &budget_hold::operator=(budget_hold &&other) noexcept {
  if (this != &other) {
    // This hold's own bytes go back before it takes over the other's count.
    release();
    m_budget = std::move(other.m_budget);
    m_bytes = std::exchange(other.m_bytes, 0);
  }
  return *this;
}

bool budget_hold::grow(std::size_t bytes) {
  if (!m_budget)
    return true; // counts nothing
  if (!m_budget->take(bytes))
    return false;
  m_bytes += bytes;
  return true;
}

void budget_hold::release() {
  if (m_budget && m_bytes > 0)
    m_budget->give_back(m_bytes);
  m_bytes = 0;
}

} // namespace orvanta
