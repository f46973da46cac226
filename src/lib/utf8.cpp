/*
 * Decodes UTF-8 with each invalid sequence replaced and a character split across pieces held back,
 * and offers small text helpers built on the same scan. scan classifies the sequence at one
 * position; decode_into copies ASCII runs straight through and runs scan for everything else,
 * stopping before a truncated tail, which utf8_decoder::feed keeps in m_pending and puts in front
 * of the next piece. code_point_at and previous_start let trim_unicode_space walk code points from
 * either end, and first_code_points counts them from the front.
 */
#include "lib/utf8.h"

#include <cstdint>

namespace orvanta {

namespace {

// Appended for each invalid sequence and, by finish, for a character left unfinished.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// character: a whole valid sequence; invalid: a prefix that cannot go on; truncated: the input
// ended inside a sequence.
enum class scan_kind { character, invalid, truncated };

struct scan_step {
  scan_kind kind;
  std::size_t length; // bytes taken: the character, the invalid prefix, or all that was left
};

// Zero marks bytes that cannot begin a character: continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1,
// and 0xF5 up; for example 0xC3 needs 2 bytes and 0xE2 needs 3.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

// The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
bool second_byte_fits(unsigned char lead, unsigned char byte) {
  switch (lead) {
  case 0xE0:
    return byte >= 0xA0 && byte <= 0xBF;
  case 0xED:
    return byte >= 0x80 && byte <= 0x9F;
  case 0xF0:
    return byte >= 0x90 && byte <= 0xBF;
  case 0xF4:
    return byte >= 0x80 && byte <= 0x8F;
  // Every other lead only needs an ordinary continuation byte in second place.
  default:
    return byte >= 0x80 && byte <= 0xBF;
  }
}

// Requires at < bytes.size(). An invalid result's length counts only the bytes accepted before the
// bad one, so the bad byte is scanned again as a new lead: E2 41 gives invalid of length 1, then
// 41 is copied as ASCII.
scan_step scan(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  const std::size_t need = sequence_length(lead);
  if (need == 0)
    return {scan_kind::invalid, 1};
  for (std::size_t i = 1; i < need; ++i) {
    if (at + i >= bytes.size())
      return {scan_kind::truncated, i};
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    const bool fits = i == 1 ? second_byte_fits(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
    if (!fits)
      return {scan_kind::invalid, i};
  }
  return {scan_kind::character, need};
}

// Decodes `bytes` into `out`; returns where an unfinished character at the end begins.
std::size_t decode_into(std::string_view bytes, std::string &out) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t run_start = at;
    // ASCII bytes need no checking and are copied as one run.
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80)
      ++at;
    out.append(bytes.substr(run_start, at - run_start));
    if (at == bytes.size())
      break;
    const scan_step step = scan(bytes, at);
    if (step.kind == scan_kind::truncated)
      return at;
    if (step.kind == scan_kind::character)
      out.append(bytes.substr(at, step.length));
    else
      out.append(replacement);
    at += step.length;
  }
  return bytes.size();
}

// Decodes one code point of valid UTF-8 at `at`; `length` receives its size in bytes.
std::uint32_t code_point_at(std::string_view text, std::size_t at, std::size_t &length) {
  // A length of 0 tells the caller the bytes here are not one complete valid character.
  const scan_step step = scan(text, at);
  if (step.kind != scan_kind::character) {
    length = 0;
    return 0;
  }
  length = step.length;
  // The mask undoes sign extension where char is signed: a char holding 0xC3 converts to
  // 0xFFFFFFC3 and masks back to 0xC3.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(text[at + i]) & 0xFFU; };
  switch (length) {
  case 1:
    return byte(0);
  case 2:
    // For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
    return ((byte(0) & 0x1FU) << 6) | (byte(1) & 0x3FU);
  case 3:
    return ((byte(0) & 0x0FU) << 12) | ((byte(1) & 0x3FU) << 6) | (byte(2) & 0x3FU);
  default:
    return ((byte(0) & 0x07U) << 18) | ((byte(1) & 0x3FU) << 12) | ((byte(2) & 0x3FU) << 6) |
           (byte(3) & 0x3FU);
  }
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Start of the code point that ends just before `end` (valid UTF-8 assumed; falls back to one
// byte).
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Requires end > 0. It steps back over at most three continuation bytes and stops at the start
  // of text; for a three-byte character ending at 4 after one ASCII byte it returns 1.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  return start;
}

} // namespace

std::string utf8_decoder::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + m_pending.size());
  // Joining is done only when bytes are pending, so the usual case decodes the caller's bytes
  // without a copy.
  std::string joined;
  std::string_view input = bytes;
  if (!m_pending.empty()) {
    joined = m_pending;
    joined.append(bytes);
    input = joined;
  }
  const std::size_t unfinished = decode_into(input, out);
  // Only a truncated tail is kept, so m_pending holds at most three bytes: feeding E2 82 returns
  // nothing and keeps both bytes, and a later AC completes the character.
  m_pending.assign(input.substr(unfinished));
  return out;
}

std::string utf8_decoder::finish() {
  if (m_pending.empty())
    return {};
  // The held bytes give one replacement however many there were, and clearing lets the decoder
  // start a new stream.
  m_pending.clear();
  return std::string(replacement);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  utf8_decoder decoder;
  // Feeding everything then finishing turns a truncated ending into one replacement instead of
  // dropping it.
  std::string out = decoder.feed(bytes);
  out.append(decoder.finish());
  return out;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    std::size_t length = 0;
    // Invalid bytes count as one code point each and advance one byte, so the loop always moves
    // on: count 2 on "héllo" gives "hé", three bytes.
    code_point_at(text, at, length);
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const std::uint32_t cp = code_point_at(text, begin, length);
    // Invalid bytes stop trimming just as a non-space character does.
    if (length == 0 || !is_white_space(cp))
      break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t length = 0;
    const std::uint32_t cp = code_point_at(text, start, length);
    // A start whose character does not end exactly at end, such as one inside stray continuation
    // bytes, stops trimming so the text is never cut inside a sequence.
    if (length != end - start || !is_white_space(cp))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower_for_keyword(std::string_view text) {
  constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte; the output keeps the input's length except that each matched three-byte
  // sequence becomes one byte.
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    // The match is tried before the ASCII test; its lead byte is non-ASCII, so the two tests never
    // overlap.
    if (text.substr(at, kelvin.size()) == kelvin) {
      out.push_back('k');
      at += kelvin.size() - 1;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace orvanta
