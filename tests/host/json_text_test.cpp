#include "lib/json_text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

namespace orvanta {
namespace {

TEST(JsonTextTest, ReadsWhatTheJsonReaderReadsInMemberOrder) {
  for (
      const char *text : {
          R"({"path":"/tmp/a.md","contents":"# 标题\n\"quoted\" \\ \u00e9 \ud83d\ude00"})",
          R"({"z":1,"a":[true,false,null,{"b":[1,2,{"c":"d"}]},[]],"m":-1.5e3,"u":18446744073709551615})",
          R"(  ["x", {}, [[]], ""]  )",
          R"("just a string")",
          R"({"dup":1,"dup":2})",
      }) {
    SCOPED_TRACE(text);
    const json expected = json::parse(text);
    const json parsed = parse_json_text(text);
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(parsed.dump(), expected.dump()); // same member order
  }
}

TEST(JsonTextTest, RefusesWhatIsNotJson) {
  for (const char *text : {"", "{", R"({"a":1} x)", R"({"a":})", R"(["\ud800"])", "{'a':1}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_json_text(text).is_discarded());
  }
}

// Long bridge arguments arrive in pieces and are read through an input iterator.
TEST(JsonTextTest, ReadsTextThroughAnInputIterator) {
  const std::string text = R"({"b":"\u8bb2 \ud83d\ude00","a":[1,{"c":null}],"b":2})";
  std::istringstream in(text);
  const json parsed =
      parse_json_text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  EXPECT_EQ(parsed.dump(), json::parse(text).dump());
  std::istringstream broken(R"({"a":)");
  EXPECT_TRUE(
      parse_json_text(std::istreambuf_iterator<char>(broken), std::istreambuf_iterator<char>())
          .is_discarded());
}

TEST(JsonTextTest, KeepsALargeTextWhole) {
  const std::string contents(std::size_t{8} << 20, 'x');
  const json parsed = parse_json_text(R"({"contents":")" + contents + R"("})");
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["contents"].get_ref<const std::string &>(), contents);
}

} // namespace
} // namespace orvanta
