#pragma once

#include "lib/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// Reads the next bytes of an upload request's body into `out`: the count, 0 at its end.
using upload_reader = std::function<result<std::size_t>(char *out, std::size_t room)>;

// Reads `text`, which must outlive the reader.
upload_reader text_reader(std::string_view text);

// What an upload request is answered with: a status and a plain text ("" when it went well).
struct upload_answer {
  int status = 200;
  std::string text;
};

using upload_clock = std::chrono::steady_clock;

inline constexpr std::size_t mebibyte = std::size_t{1} << 20;

// What one kind of upload address may make the host hold. Opening one past `max_open` abandons
// the one idle longest; an upload without a request for `idle` is abandoned.
struct upload_bounds {
  std::size_t max_open;
  std::size_t max_piece;                                           // bytes of one request's body
  std::size_t max_body = std::numeric_limits<std::size_t>::max();  // one upload, all its pieces
  std::size_t max_total = std::numeric_limits<std::size_t>::max(); // all uploads held in memory
  std::chrono::milliseconds idle = std::chrono::seconds(60);
};

// The page sends pieces of 4 Mi UTF-16 units, at most 12 MiB of UTF-8: 16 MiB leaves room and
// keeps what WebKit and the host hold for one request small.
inline constexpr std::size_t upload_piece_limit = 16 * mebibyte;

// Exports are written one at a time; a few at once covers a user saving twice in a row.
inline constexpr upload_bounds write_upload_bounds{.max_open = 8, .max_piece = upload_piece_limit};

// Model requests with pictures run to a few megabytes; a body of 64 MiB is beyond any the
// services take, and four of them held at once is the most a page needs in memory.
inline constexpr upload_bounds relay_upload_bounds{.max_open = 32,
                                                   .max_piece = upload_piece_limit,
                                                   .max_body = 64 * mebibyte,
                                                   .max_total = 256 * mebibyte};

// An upload request's address after its prefix: "{ticket}", "{ticket}/last" (the last piece) or
// "{ticket}/cancel".
struct upload_address {
  std::string_view ticket;
  bool last = false;
  bool cancel = false;
};
upload_address parse_upload_address(std::string_view rest);

// An unguessable ticket of `length` hexadecimal digits.
std::string random_ticket(std::size_t length);

// "16 MiB": limits as the refusal texts name them.
std::string size_text(std::size_t bytes);

// The text of a piece over `limit`, for both kinds of upload.
std::string piece_too_large(std::size_t limit);

// A reader that fails with piece_too_large once more than `limit` bytes came, having read at most
// one byte past it. A declared length over the limit fails before anything is read.
class limited_reader {
public:
  limited_reader(upload_reader read, std::size_t limit, std::optional<std::size_t> declared);
  result<std::size_t> operator()(char *out, std::size_t room);
  // True once the limit was passed: the request is refused (413) rather than failed.
  [[nodiscard]] bool over() const { return m_over; }

private:
  upload_reader m_read;
  std::size_t m_limit;
  std::size_t m_count = 0;
  bool m_over = false;
};

} // namespace orvanta
