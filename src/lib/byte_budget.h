#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace orvanta {

// Bytes in memory that share one bound, whoever holds them: the relay bodies from their upload to
// the end of the call that sends them, or the one-shot answers while they arrive. Thread-safe.
class byte_budget {
public:
  explicit byte_budget(std::size_t limit) : m_limit(limit) {}

  // Counts `bytes` more, or nothing when that would pass the limit.
  [[nodiscard]] bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::size_t limit() const { return m_limit; }

private:
  const std::size_t m_limit;
  mutable std::mutex m_mutex;
  std::size_t m_held = 0; // guarded by m_mutex
};

// Bytes counted in a budget for as long as the hold lives: it goes with what holds the bytes and
// gives them back when that is gone. Moved, never copied; an empty hold counts nothing.
class budget_hold {
public:
  budget_hold() = default;
  explicit budget_hold(std::shared_ptr<byte_budget> budget) : m_budget(std::move(budget)) {}
  budget_hold(budget_hold &&other) noexcept;
  budget_hold &operator=(budget_hold &&other) noexcept;
  budget_hold(const budget_hold &) = delete;
  budget_hold &operator=(const budget_hold &) = delete;
  ~budget_hold() { release(); }

  // Counts `bytes` more; false, counting nothing more, when the budget has no room for them.
  [[nodiscard]] bool grow(std::size_t bytes);
  // Gives back all it counts.
  void release();
  [[nodiscard]] std::size_t bytes() const { return m_bytes; }

private:
  std::shared_ptr<byte_budget> m_budget;
  std::size_t m_bytes = 0;
};

} // namespace orvanta
