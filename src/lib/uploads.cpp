/*
 * Helpers shared by the upload kinds: a reader over fixed text, parsing of an upload address into
 * ticket and suffix, random hexadecimal tickets, refusal texts naming a limit, and limited_reader,
 * which wraps another reader and fails once a request's body passes its byte limit. limited_reader
 * keeps a running count across calls, so one instance serves exactly one request body.
 */
#include "lib/uploads.h"

#include <algorithm>
#include <random>
#include <utility>

namespace orvanta {

upload_reader text_reader(std::string_view text) {
  // The lambda owns its own view and shrinks it as it reads, so each copy of the reader keeps its
  // own position; once the text is used up every call returns 0.
  return [text](char *out, std::size_t room) mutable -> result<std::size_t> {
    const std::size_t count = std::min(room, text.size());
    std::copy_n(text.data(), count, out);
    text.remove_prefix(count);
    return count;
  };
}

upload_address parse_upload_address(std::string_view rest) {
  static constexpr std::string_view last_suffix = "/last";
  static constexpr std::string_view cancel_suffix = "/cancel";
  upload_address address;
  // Only one suffix is removed, "/last" checked first: "abc/last" gives ticket "abc" with last
  // set, while "abc/cancel/last" gives ticket "abc/cancel".
  if (rest.ends_with(last_suffix)) {
    address.last = true;
    rest.remove_suffix(last_suffix.size());
  } else if (rest.ends_with(cancel_suffix)) {
    address.cancel = true;
    rest.remove_suffix(cancel_suffix.size());
  }
  // The ticket views the caller's string, so it is valid only as long as that string is.
  address.ticket = rest;
  return address;
}

std::string random_ticket(std::size_t length) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::random_device source;
  std::string ticket(length, '0');
  for (auto &c : ticket)
    c = digits[source() % digits.size()];
  return ticket;
}

std::string size_text(std::size_t bytes) {
  // Exact multiples of a mebibyte are named in MiB, others in bytes: 16777216 gives "16 MiB", 1000
  // gives "1000 bytes", and 0 gives "0 MiB".
  if (bytes % mebibyte == 0)
    return std::to_string(bytes / mebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string piece_too_large(std::size_t limit) {
  return "a piece larger than " + size_text(limit) + " is refused";
}

limited_reader::limited_reader(upload_reader read, std::size_t limit,
                               std::optional<std::size_t> declared)
    : m_read(std::move(read)), m_limit(limit), m_over(declared && *declared > limit) {}

result<std::size_t> limited_reader::operator()(char *out, std::size_t room) {
  if (m_over)
    return fail(piece_too_large(m_limit));
  // One byte past the limit is enough to know the piece is too large.
  auto got = m_read(out, std::min(room, m_limit + 1 - m_count));
  if (!got)
    return got;
  m_count += *got;
  if (m_count > m_limit) {
    // Staying over makes every later call fail too, and over() lets the caller answer 413.
    m_over = true;
    return fail(piece_too_large(m_limit));
  }
  return got;
}

} // namespace orvanta
