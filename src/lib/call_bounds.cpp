/*
 * Checks a bridge call's arguments against call_bounds. refuse_by_length rejects by piece lengths
 * before anything is read. bounded_builder wraps moving_builder and counts each value, object
 * member and nesting level as the SAX parser reports them. It records the first refusal and
 * returns false to stop the parse.
 */
#include "lib/call_bounds.h"

namespace orvanta {

std::optional<std::string> refuse_by_length(std::span<const std::size_t> piece_units,
                                            const call_bounds &bounds) {
  // With the bridge bounds, max_pieces is 68157440 / 1048575 + 1 = 66, so a 67th piece is refused
  // at once.
  if (piece_units.size() > max_pieces(bounds))
    return text_too_long(bounds);
  std::size_t total = 0;
  for (const auto units : piece_units) {
    if (units > bounds.max_piece)
      return "bridge call refused: an argument piece longer than " +
             std::to_string(bounds.max_piece) + " characters";
    total += units;
  }
  if (total > bounds.max_text)
    return text_too_long(bounds);
  return std::nullopt;
}

std::string text_too_long(const call_bounds &bounds) {
  return "bridge call refused: arguments longer than " + size_text(bounds.max_text);
}

std::string nul_in_arguments() { return "bridge call refused: a NUL character in the arguments"; }

namespace detail {

bool bounded_builder::key(string_t &name) {
  // back() is the member count of the innermost open object; the parser calls key only inside an
  // object, so the vector is not empty here.
  if (++m_members.back() > m_bounds.max_members)
    return refuse("bridge call refused: arguments with more than " +
                  std::to_string(m_bounds.max_members) + " members in one object");
  return m_build.key(name);
}

bool bounded_builder::counted() {
  if (++m_values > m_bounds.max_values)
    return refuse("bridge call refused: arguments with more than " +
                  std::to_string(m_bounds.max_values) + " values");
  return true;
}

bool bounded_builder::opened() {
  if (!counted())
    return false;
  // Checked before pushing: with max_depth 64, the 65th container opened inside the others is
  // refused.
  if (m_members.size() >= m_bounds.max_depth)
    return refuse("bridge call refused: arguments nested more than " +
                  std::to_string(m_bounds.max_depth) + " deep");
  m_members.push_back(0);
  return true;
}

bool bounded_builder::closed() {
  // The parser pairs each end with a start, so a level is always open here.
  m_members.pop_back();
  return true;
}

bool bounded_builder::refuse(std::string why) {
  m_refusal = std::move(why);
  return false;
}

} // namespace detail

} // namespace orvanta
