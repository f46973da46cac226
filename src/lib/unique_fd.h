/*
 * Wraps one file descriptor so it is closed exactly once: moving hands the number over and leaves
 * -1 behind, copying is forbidden, and reset or the destructor closes any non-negative descriptor
 * held.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace orvanta {

// Owns one file descriptor; closes it when dropped.
class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : m_fd(fd) {}
  unique_fd(unique_fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    // The guard keeps a self-move from closing the descriptor it would then keep.
    if (this != &other)
      reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  [[nodiscard]] int get() const { return m_fd; }
  // After release the caller owns the descriptor; this object will not close it.
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
  // The old descriptor is closed before the new one is stored; passing -1 just closes.
  void reset(int fd = -1) {
    if (m_fd >= 0)
      ::close(m_fd);
    m_fd = fd;
  }
  explicit operator bool() const { return m_fd >= 0; }

private:
  int m_fd = -1;
};

} // namespace orvanta
