#pragma once

#include "lib/uploads.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta {

// What the page holds by unguessable tickets: at most `max_open` at once (adding another drops
// the one idle longest) and none idle for longer than `idle`. Each entry may hold descriptors or
// a temporary, which a page that never comes back for it must not pile up. Main thread only.
template <typename T> class ticket_table {
public:
  ticket_table(std::size_t max_open, std::chrono::milliseconds idle)
      : m_max_open(max_open), m_idle(idle) {}

  // Holds `value` under a fresh ticket, which it answers.
  std::string add(T value, upload_clock::time_point now) {
    expire(now);
    if (m_entries.size() >= m_max_open)
      m_entries.erase(
          std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
            return a.second.active < b.second.active;
          }));
    std::string ticket = random_ticket(64);
    while (m_entries.contains(ticket))
      ticket = random_ticket(64);
    m_entries.emplace(ticket, entry{std::move(value), now});
    return ticket;
  }
  // The value under `ticket`, or null.
  T *find(std::string_view ticket) {
    const auto found = m_entries.find(ticket);
    return found == m_entries.end() ? nullptr : &found->second.value;
  }
  // Marks the entry under `ticket` as used at `now`: its idle time starts again.
  void touch(std::string_view ticket, upload_clock::time_point now) {
    if (const auto found = m_entries.find(ticket); found != m_entries.end())
      found->second.active = now;
  }
  // Takes the value out: the ticket is good no more.
  std::optional<T> take(std::string_view ticket) {
    const auto found = m_entries.find(ticket);
    if (found == m_entries.end())
      return std::nullopt;
    std::optional<T> value(std::move(found->second.value));
    m_entries.erase(found);
    return value;
  }
  void erase(std::string_view ticket) {
    if (const auto found = m_entries.find(ticket); found != m_entries.end())
      m_entries.erase(found);
  }
  // Drops the entries idle for longer than the bound allows; how many.
  std::size_t expire(upload_clock::time_point now) {
    return std::erase_if(m_entries,
                         [&](const auto &item) { return now - item.second.active > m_idle; });
  }
  void clear() { m_entries.clear(); }
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }

private:
  struct entry {
    T value;
    upload_clock::time_point active;
  };

  std::size_t m_max_open;
  std::chrono::milliseconds m_idle;
  std::map<std::string, entry, std::less<>> m_entries;
};

// Read tickets hold a descriptor each until the page fetches them. The page fetches a ticket as
// soon as it is given; 64 covers a folder of files read in parallel and leaves most of the 1024
// descriptors a process has for the relays' sockets, the writes and the storage.
inline constexpr std::size_t read_ticket_limit = 64;
inline constexpr std::chrono::milliseconds read_ticket_idle = std::chrono::seconds(60);

} // namespace orvanta
