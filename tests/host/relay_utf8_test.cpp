#include "lib/utf8.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

using test::PrintTo;

const std::string fffd = "\xEF\xBF\xBD";

struct lossy_case {
  std::string name;
  std::string bytes;
  std::string text;
};

class RelayUtf8LossyTest : public testing::TestWithParam<lossy_case> {};

TEST_P(RelayUtf8LossyTest, ReplacesEachInvalidSequence) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayUtf8LossyTest,
    testing::Values(lossy_case{"ascii", "plain text", "plain text"},
                    lossy_case{"chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
                    lossy_case{"four_bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    lossy_case{"stray_continuation", "a\x80z", "a" + fffd + "z"},
                    lossy_case{"lead_at_end", "ok\xC3", "ok" + fffd},
                    lossy_case{"truncated_three_then_ascii",
                               "\xE4\xB8"
                               "a",
                               fffd + "a"},
                    lossy_case{"truncated_four_at_end", "\xF0\x9F\x98", fffd},
                    lossy_case{"overlong_two", "\xC0\xAF", fffd + fffd},
                    lossy_case{"overlong_three", "\xE0\x80\x80", fffd + fffd + fffd},
                    lossy_case{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
                    lossy_case{"past_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                    lossy_case{"ff_byte", "\xFF", fffd},
                    lossy_case{"between_characters", "\xE4\xB8\xAD\xFF\xE6\x96\x87",
                               "\xE4\xB8\xAD" + fffd + "\xE6\x96\x87"},
                    // The maximal-subpart example of the Unicode standard (chapter 3).
                    lossy_case{"maximal_subparts",
                               "a\xF1\x80\x80\xE1\x80\xC2"
                               "b\x80"
                               "c\x80\xBF"
                               "d",
                               "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"}),
    [](const auto &info) { return info.param.name; });

// Every way of cutting these into two or three pieces decodes like the whole.
TEST(RelayUtf8Test, PiecesJoinToTheWholeDecodeAtEverySplit) {
  const std::vector<std::string> samples{
      "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C", "a\xF0\x9F\x98\x80z",
      "a\xF1\x80\x80\xE1\x80\xC2"
      "b\x80"
      "c\x80\xBF"
      "d",
      "\xE0\x80\x80\xED\xA0\x80\xC3"};
  for (const std::string &sample : samples) {
    const std::string whole = decode_utf8_lossy(sample);
    for (std::size_t i = 0; i <= sample.size(); ++i) {
      for (std::size_t j = i; j <= sample.size(); ++j) {
        utf8_decoder decoder;
        std::string joined = decoder.feed(sample.substr(0, i));
        joined += decoder.feed(sample.substr(i, j - i));
        joined += decoder.feed(sample.substr(j));
        joined += decoder.finish();
        EXPECT_EQ(joined, whole) << "split at " << i << " and " << j;
      }
    }
  }
}

TEST(RelayUtf8Test, SplitCharacterGoesOutWholeWithTheLaterPiece) {
  utf8_decoder decoder;
  EXPECT_EQ(decoder.feed("ab\xE4\xBD"), "ab");
  EXPECT_EQ(decoder.feed("\xA0"
                         "cd"),
            "\xE4\xBD\xA0"
            "cd");
  EXPECT_EQ(decoder.finish(), "");
}

TEST(RelayUtf8Test, UnfinishedCharacterAtTheEndIsOneReplacement) {
  utf8_decoder decoder;
  EXPECT_EQ(decoder.feed("x\xF0\x9F"), "x");
  EXPECT_EQ(decoder.feed("\x98"), "");
  EXPECT_EQ(decoder.finish(), fffd);
}

TEST(RelayUtf8Test, FirstCodePointsCountsCharactersNotBytes) {
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";
  EXPECT_EQ(first_code_points(chinese, 2), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(first_code_points(chinese, 3), chinese);
  EXPECT_EQ(first_code_points(chinese, 200), chinese);
  EXPECT_EQ(first_code_points("a\xF0\x9F\x98\x80"
                              "b",
                              2),
            "a\xF0\x9F\x98\x80");
  EXPECT_EQ(first_code_points("", 5), "");
}

struct trim_case {
  std::string name;
  std::string text;
  std::string trimmed;
};

class RelayUtf8TrimTest : public testing::TestWithParam<trim_case> {};

TEST_P(RelayUtf8TrimTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayUtf8TrimTest,
    testing::Values(trim_case{"ascii_blanks", " \t query \r\n", "query"},
                    trim_case{"ideographic_and_nbsp", "\xE3\x80\x80query\xC2\xA0", "query"},
                    trim_case{"next_line_and_line_separator", "\xC2\x85x\xE2\x80\xA8", "x"},
                    trim_case{"inner_space_kept", " a b ", "a b"},
                    trim_case{"zero_width_space_is_not_white", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                    trim_case{"only_space", " \xE2\x80\x83 ", ""}, trim_case{"empty", "", ""}),
    [](const auto &info) { return info.param.name; });

TEST(RelayUtf8Test, LowerForKeywordFoldsAsciiAndKelvinOnly) {
  EXPECT_EQ(lower_for_keyword("SUBMIT"), "submit");
  EXPECT_EQ(lower_for_keyword("/API/LLM/Responses"), "/api/llm/responses");
  EXPECT_EQ(lower_for_keyword("\xE2\x84\xAA"), "k");
  // Dotted capital I lower-cases to two characters, neither a plain "i" alone.
  EXPECT_NE(lower_for_keyword("SUBM\xC4\xB0T"), "submit");
}

} // namespace
} // namespace orvanta
