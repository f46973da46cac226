#include "lib/call_bounds.h"
#include "lib/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

// Small bounds, so each is reached with a few characters.
constexpr call_bounds small{
    .max_text = 64, .max_piece = 8, .max_members = 3, .max_values = 8, .max_depth = 2};

std::string outcome(const std::string &text, const call_bounds &bounds = small) {
  auto read = read_call_args(text.begin(), text.end(), bounds);
  return read ? "ok " + read->dump() : read.message();
}

// The same text in pieces, read through an iterator that counts what it was asked for.
struct counted_chars {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;
  const char *at = nullptr;
  std::size_t *read = nullptr;
  reference operator*() const { return *at; }
  counted_chars &operator++() {
    ++at;
    ++*read;
    return *this;
  }
  bool operator==(const counted_chars &other) const { return at == other.at; }
};

TEST(CallBoundsTest, ReadsCallsWithinTheBoundsInMemberOrder) {
  for (const std::string text : {
           R"({"z":1,"a":{"b":"c"},"m":[true]})",
           R"({"dup":1,"dup":2,"x":null})", // a member named twice still counts as one member
           R"([1,2,[3]])",
           R"("a NUL escaped \u0000 is text")",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(text), "ok " + json::parse(text).dump());
  }
}

TEST(CallBoundsTest, RefusesEachBoundPassedWithItsText) {
  const std::string members =
      "bridge call refused: arguments with more than 3 members in one object";
  const std::string values = "bridge call refused: arguments with more than 8 values";
  const std::string depth = "bridge call refused: arguments nested more than 2 deep";
  const std::string nul = "bridge call refused: a NUL character in the arguments";
  const std::string longer = "bridge call refused: arguments longer than 64 bytes";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"b":2,"c":3,"d":4})", members},
      {R"({"a":{"b":1,"c":2,"d":3,"e":4}})", members},
      {R"({"a":1,"a":2,"a":3,"a":4})", members}, // repeated names are scanned for too
      {R"([1,2,3,4,5,6,7,8])", values},          // the array itself is the ninth value
      {R"({"a":[1,2,3],"b":[4,5,6]})", values},
      {R"([[[]]])", depth},
      {R"({"a":{"b":{}}})", depth},
      {std::string(R"({"path":"/x"})") + '\0' + "junk", nul},
      {std::string("{\"a\":\"b") + '\0' + "\"}", nul},
      {std::string(1, '\0'), nul},
      {R"(")" + std::string(63, 'x') + R"(")", longer},
      {"{", "bridge call refused: arguments are not JSON"},
      {R"({"a":1} x)", "bridge call refused: arguments are not JSON"},
  };
  for (const auto &[text, refusal] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(text), refusal);
  }
  EXPECT_EQ(outcome(R"(")" + std::string(62, 'x') + R"(")"), "ok \"" + std::string(62, 'x') + "\"");
}

TEST(CallBoundsTest, StopsReadingAtTheFirstBoundPassed) {
  // A hundred thousand members: reading ends a few past the bound, not at the end of the text.
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}";
  std::size_t read = 0;
  const auto args =
      read_call_args(counted_chars{text.data(), &read},
                     counted_chars{text.data() + text.size(), &read}, bridge_call_bounds);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.message(),
            "bridge call refused: arguments with more than 1024 members in one object");
  EXPECT_LT(read, std::size_t{20'000});

  read = 0;
  const std::string nul = std::string("{\"a\":1}") + '\0' + std::string(1000, 'x');
  EXPECT_FALSE(read_call_args(counted_chars{nul.data(), &read},
                              counted_chars{nul.data() + nul.size(), &read}, bridge_call_bounds));
  EXPECT_LE(read, std::size_t{8});
}

TEST(CallBoundsTest, RefusesByThePiecesLengthsBeforeReading) {
  const std::string longer = "bridge call refused: arguments longer than 64 bytes";
  const std::string piece = "bridge call refused: an argument piece longer than 8 characters";
  const std::vector<std::pair<std::vector<std::size_t>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{8, 8, 8, 8, 8, 8, 8, 7, 1}, std::nullopt}, // 64 units in pieces cut short by a pair
      {{8, 8, 8, 8, 8, 8, 8, 8, 1}, longer},
      {{9}, piece},
      {{1, 9}, piece},
      {std::vector<std::size_t>(max_pieces(small) + 1, 0), longer}, // empty pieces without end
  };
  for (const auto &[lengths, refusal] : cases) {
    SCOPED_TRACE(lengths.size());
    EXPECT_EQ(refuse_by_length(lengths, small), refusal);
  }
  // The bridge's bounds: a 64 MiB body and its call fit, in the pieces the page's script makes.
  EXPECT_EQ(max_pieces(bridge_call_bounds), 66U);
  const std::vector<std::size_t> body(65, std::size_t{1} << 20);
  EXPECT_EQ(refuse_by_length(body, bridge_call_bounds), std::nullopt);
  const std::vector<std::size_t> over(66, std::size_t{1} << 20);
  EXPECT_EQ(refuse_by_length(over, bridge_call_bounds),
            "bridge call refused: arguments longer than 65 MiB");
}

TEST(PageMessageTest, CutsALongMessageAtACharacterWithAMark) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"four", "four"},
      {"fives", "fives"},
      {"sixsix", "sixsi…"},
      {"标题标题标题", "标题标题标…"}, // cut between characters, never inside one
      {"a😀b😀c😀", "a😀b😀c…"},
  };
  for (const auto &[text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shown_message(text, 5), shown);
  }
  const std::string million(1'000'000, 'x');
  EXPECT_EQ(shown_message(million), std::string(shown_message_limit, 'x') + "…");
}

} // namespace
} // namespace orvanta
