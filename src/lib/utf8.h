#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta {

// Decodes one UTF-8 byte stream that arrives in pieces. Each invalid sequence (its maximal
// valid prefix, or one stray byte) becomes U+FFFD; a character split between pieces is held
// back and goes out whole with the later piece, so the outputs joined equal the whole decode.
class utf8_decoder {
public:
  std::string feed(std::string_view bytes);
  // Ends the stream: an unfinished character left at the end becomes one U+FFFD.
  std::string finish();

private:
  std::string m_pending; // at most three bytes of a character not yet complete
};

std::string decode_utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` holding at most `count` code points.
std::string_view first_code_points(std::string_view text, std::size_t count);

// `text` without Unicode White_Space characters at either end.
std::string_view trim_unicode_space(std::string_view text);

// Lower-cases `text` for comparison with ASCII keywords. Only A-Z and U+212A KELVIN SIGN have an
// ASCII lower case, so every other character is kept: it can't match an ASCII keyword either way.
std::string lower_for_keyword(std::string_view text);

} // namespace orvanta
