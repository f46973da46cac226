#pragma once

#include <string>
#include <utility>
#include <variant>

namespace orvanta {

// The final short English message of a failure ("request failed: {cause}").
struct error {
  std::string message;
};

inline error fail(std::string message) { return error{std::move(message)}; }

// A value or the message that rejects the page's call. No exception crosses the bridge.
template <typename T> class result {
public:
  result(T value) : m_state(std::move(value)) {} // NOLINT(google-explicit-constructor): value-like
  result(error failure) : m_state(std::move(failure)) {} // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return m_state.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T &value() & { return std::get<0>(m_state); }
  [[nodiscard]] const T &value() const & { return std::get<0>(m_state); }
  [[nodiscard]] T &&value() && { return std::get<0>(std::move(m_state)); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  T &operator*() { return value(); }
  const T &operator*() const { return value(); }

  [[nodiscard]] const std::string &message() const { return std::get<1>(m_state).message; }
  [[nodiscard]] error take_error() && { return std::get<1>(std::move(m_state)); }

private:
  std::variant<T, error> m_state;
};

struct unit {};

} // namespace orvanta
