#pragma once

#include "lib/json_text.h"
#include "lib/result.h"
#include "lib/uploads.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta {

// What one bridge call may carry. A call is read on the main thread, and an object's members are
// found by a scan of those before them (member order is kept), so every bound also bounds the
// work of reading one call; each sits far above what the page's own calls carry.
struct call_bounds {
  std::size_t max_text;    // bytes of the argument text, as UTF-8
  std::size_t max_piece;   // UTF-16 units of one string the text comes in
  std::size_t max_members; // members of one object
  std::size_t max_values;  // values in all, objects and arrays included
  std::size_t max_depth;   // objects and arrays inside one another
};

// The text: a relay body up to the 64 MiB a body may have, with a mebibyte for the rest of the
// call. Pieces: the page's bridge script cuts a long text into strings of 2^20 units, so each is
// turned into UTF-8 (at most 3 MiB) and freed in turn. Members: a relay's header list runs to a
// few dozen names, and services refuse far fewer than a thousand. Values: a relay call carries a
// handful plus its headers, a save dialog its filters. Depth: the page's calls nest three deep.
inline constexpr call_bounds bridge_call_bounds{.max_text = 65 * mebibyte,
                                                .max_piece = std::size_t{1} << 20,
                                                .max_members = 1024,
                                                .max_values = 10'000,
                                                .max_depth = 64};

// The most pieces a text within the bounds comes in: each is full but for a surrogate pair kept
// whole, and the last.
constexpr std::size_t max_pieces(const call_bounds &bounds) {
  return bounds.max_text / (bounds.max_piece - 1) + 1;
}

// Refuses the argument text by the UTF-16 lengths of its pieces, before any is read: a UTF-16
// unit is at least one byte of UTF-8, so a text longer in units is longer in bytes too.
std::optional<std::string> refuse_by_length(std::span<const std::size_t> piece_units,
                                            const call_bounds &bounds);

// The refusals, as the page sees them.
std::string text_too_long(const call_bounds &bounds);
std::string nul_in_arguments();

namespace detail {

// The characters of a text up to the first NUL or the one past the byte bound, where it ends
// early and says why: nothing after either is read.
template <typename Iterator> class watched_text {
public:
  enum class stop { none, nul, over };

  watched_text(Iterator first, Iterator last, std::size_t limit)
      : m_at(first), m_end(last), m_limit(limit) {
    check();
  }

  using iterator = reader_iterator<watched_text>;
  iterator begin() { return iterator(this); }
  static iterator end() { return {}; }
  [[nodiscard]] stop stopped() const { return m_stop; }

private:
  friend iterator;
  [[nodiscard]] bool readable() const { return m_stop == stop::none && m_at != m_end; }
  [[nodiscard]] char current() const { return *m_at; }
  bool advance() {
    ++m_at;
    ++m_count;
    check();
    return readable();
  }
  void check() {
    if (m_at == m_end)
      return;
    if (m_count >= m_limit)
      m_stop = stop::over;
    else if (*m_at == '\0')
      m_stop = stop::nul;
  }

  Iterator m_at;
  Iterator m_end;
  std::size_t m_limit;
  std::size_t m_count = 0;
  stop m_stop = stop::none;
};

// Builds the tree as moving_builder does, and stops at the first bound a value would pass.
class bounded_builder {
public:
  using string_t = json::string_t;

  bounded_builder(json &root, const call_bounds &bounds) : m_build(root), m_bounds(bounds) {}

  bool null() { return counted() && m_build.null(); }
  bool boolean(bool value) { return counted() && m_build.boolean(value); }
  bool number_integer(json::number_integer_t value) {
    return counted() && m_build.number_integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return counted() && m_build.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const string_t &text) {
    return counted() && m_build.number_float(value, text);
  }
  bool string(string_t &value) { return counted() && m_build.string(value); }
  bool binary(json::binary_t &value) { return counted() && m_build.binary(value); }
  bool start_object(std::size_t size) { return opened() && m_build.start_object(size); }
  bool start_array(std::size_t size) { return opened() && m_build.start_array(size); }
  bool key(string_t &name);
  bool end_object() { return closed() && m_build.end_object(); }
  bool end_array() { return closed() && m_build.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string &token, const Exception &error) {
    return m_build.parse_error(position, token, error);
  }

  // Why reading stopped at a bound, if it did.
  [[nodiscard]] const std::optional<std::string> &refusal() const { return m_refusal; }

private:
  bool counted();
  bool opened();
  bool closed();
  bool refuse(std::string why);

  moving_builder m_build;
  const call_bounds &m_bounds;
  std::size_t m_values = 0;
  // Members so far of each open object; arrays hold none, so their count stays 0.
  std::vector<std::size_t> m_members;
  std::optional<std::string> m_refusal;
};

} // namespace detail

// The call's arguments from their JSON text (characters from any input iterators, so a text that
// comes in pieces is read as it comes), within `bounds`: reading stops at the first bound passed,
// a NUL or what is not JSON, and the call is refused with a short text saying which.
template <typename Iterator>
result<json> read_call_args(Iterator first, Iterator last, const call_bounds &bounds) {
  detail::watched_text<Iterator> text(first, last, bounds.max_text);
  json root;
  detail::bounded_builder builder(root, bounds);
  const bool parsed =
      json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  using stop = typename detail::watched_text<Iterator>::stop;
  if (text.stopped() == stop::nul)
    return fail(nul_in_arguments());
  if (text.stopped() == stop::over)
    return fail(text_too_long(bounds));
  if (builder.refusal())
    return fail(*builder.refusal());
  if (!parsed)
    return fail("bridge call refused: arguments are not JSON");
  return root;
}

} // namespace orvanta
