/*
 * Tests the readers that turn a page's JSON payload into relay requests and the writers that turn
 * an upstream answer back into JSON text. read_volc_asr_payload and read_llm_payload accept either
 * an object keyed by field name or an array holding the three fields in order. Their error
 * messages are compared verbatim, with volc_error and llm_error folding success into "".
 * write_proxy_response builds the compact JSON of a whole answer. proxy_response_writer must
 * produce the same text through start, append and finish while size() reports how much text it
 * holds.
 */
#include "lib/payloads.h"
#include "lib/utf8.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

using test::PrintTo;

struct reader_case {
  std::string name;
  std::string args;  // the payload as JSON text
  std::string error; // "" when it reads
};

// Parses the test's JSON text first, so each case's args must itself be valid JSON. Only the
// reader's own message is compared.
std::string volc_error(const std::string &text) {
  auto payload = read_volc_asr_payload(json::parse(text));
  return payload ? "" : payload.message();
}

std::string llm_error(const std::string &text) {
  auto payload = read_llm_payload(json::parse(text));
  return payload ? "" : payload.message();
}

class RelayVolcPayloadTest : public testing::TestWithParam<reader_case> {};

TEST_P(RelayVolcPayloadTest, ReadsOrNamesTheFault) {
  EXPECT_EQ(volc_error(GetParam().args), GetParam().error);
}

// Unknown keys are ignored and key names are matched with case. A missing field is named by the
// first absent one in the order endpoint, headers, body, whatever order the object's keys came in.
// A member of the wrong type is reported before any missing field. Type errors name the struct
// rather than the member and show numbers and booleans but never string contents, so "secret"
// stays out. An array shorter than three reports its length against three elements, while a longer
// one asks for fewer elements.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayVolcPayloadTest,
    testing::Values(
        reader_case{"object", R"({"endpoint":"submit","headers":{"a":"b"},"body":"{}"})", ""},
        reader_case{"other_keys_ignored", R"({"x":1,"endpoint":"q","headers":{},"body":"","y":[]})",
                    ""},
        reader_case{"array", R"(["submit",{"a":"b"},"x"])", ""},
        reader_case{"empty_object", R"({})", "missing field `endpoint`"},
        reader_case{"missing_endpoint_first", R"({"body":"","headers":{}})",
                    "missing field `endpoint`"},
        reader_case{"missing_headers_before_body", R"({"endpoint":"q"})",
                    "missing field `headers`"},
        reader_case{"missing_body", R"({"endpoint":"q","headers":{}})", "missing field `body`"},
        reader_case{"case_matters", R"({"Endpoint":"q","headers":{},"body":""})",
                    "missing field `endpoint`"},
        reader_case{"wrong_member_type_before_missing", R"({"endpoint":5})",
                    "invalid type: integer `5`, expected struct VolcAsrProxyPayload"},
        reader_case{"headers_not_a_map", R"({"endpoint":"q","headers":"secret","body":""})",
                    "invalid type: string, expected struct VolcAsrProxyPayload"},
        reader_case{"header_value_not_text", R"({"endpoint":"q","headers":{"a":true},"body":""})",
                    "invalid type: boolean `true`, expected struct VolcAsrProxyPayload"},
        reader_case{"body_null", R"({"endpoint":"q","headers":{},"body":null})",
                    "invalid type: null, expected struct VolcAsrProxyPayload"},
        reader_case{"short_array", R"(["submit",{}])",
                    "invalid length 2, expected struct VolcAsrProxyPayload with 3 elements"},
        reader_case{"empty_array", R"([])",
                    "invalid length 0, expected struct VolcAsrProxyPayload with 3 elements"},
        reader_case{"long_array", R"(["submit",{},"",1])",
                    "invalid length 4, expected fewer elements in array"},
        reader_case{"array_element_type", R"([1.5,{},""])",
                    "invalid type: floating point `1.5`, expected struct VolcAsrProxyPayload"},
        reader_case{"text", R"("submit")",
                    "invalid type: string, expected struct VolcAsrProxyPayload"},
        reader_case{"number", R"(7)",
                    "invalid type: integer `7`, expected struct VolcAsrProxyPayload"}),
    [](const auto &info) { return info.param.name; });

class RelayLlmPayloadTest : public testing::TestWithParam<reader_case> {};

TEST_P(RelayLlmPayloadTest, ReadsOrNamesTheFault) {
  EXPECT_EQ(llm_error(GetParam().args), GetParam().error);
}

// The LLM reader follows the same rules under its own struct name, with apiUrl matched exactly and
// a headers array reported as a sequence.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayLlmPayloadTest,
    testing::Values(
        reader_case{"object", R"({"apiUrl":"/api/llm/responses","headers":{},"body":"{}"})", ""},
        reader_case{"array", R"(["/api/llm/responses",{},"{}"])", ""},
        reader_case{"key_compared_exactly", R"({"apiurl":"x","headers":{},"body":""})",
                    "missing field `apiUrl`"},
        reader_case{"missing_body", R"({"apiUrl":"x","headers":{}})", "missing field `body`"},
        reader_case{"headers_array", R"({"apiUrl":"x","headers":[],"body":""})",
                    "invalid type: sequence, expected struct LlmProxyPayload"},
        reader_case{"short_array", R"(["x"])",
                    "invalid length 1, expected struct LlmProxyPayload with 3 elements"},
        reader_case{"long_array", R"(["x",{},"",{},{}])",
                    "invalid length 5, expected fewer elements in array"},
        reader_case{"boolean", R"(false)",
                    "invalid type: boolean `false`, expected struct LlmProxyPayload"}),
    [](const auto &info) { return info.param.name; });

// Headers keep the object's own order rather than a sorted one (Z, a, M rather than M, Z, a), and
// their names are not lower-cased at this stage.
TEST(RelayPayloadTest, KeepsHeadersInThePagesOrder) {
  auto payload = read_llm_payload(
      json::parse(R"({"apiUrl":"u","headers":{"Z":"1","a":"2","M":"3"},"body":"b"})"));
  ASSERT_TRUE(payload) << payload.message();
  EXPECT_EQ(payload->headers, (header_list{{"Z", "1"}, {"a", "2"}, {"M", "3"}}));
  EXPECT_EQ(payload->api_url, "u");
  EXPECT_EQ(payload->body, "b");
}

// read_*_members takes name and pointer pairs, so a repeated key that a parsed object could not
// hold can be fed directly. The Volc list has no body, yet the duplicate is what gets reported.
// The locals behind the pointers live for the whole test.
TEST(RelayPayloadTest, KeyMetTwiceIsADuplicateField) {
  const json first = "a";
  const json second = "b";
  const json headers = json::object();
  auto volc =
      read_volc_asr_members({{"endpoint", &first}, {"headers", &headers}, {"endpoint", &second}});
  ASSERT_FALSE(volc);
  EXPECT_EQ(volc.message(), "duplicate field `endpoint`");
  auto llm = read_llm_members(
      {{"apiUrl", &first}, {"body", &first}, {"headers", &headers}, {"body", &second}});
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.message(), "duplicate field `body`");
}

// Any string is a valid request id, including the empty one. Other JSON types fail with a message
// naming the value.
TEST(RelayPayloadTest, RequestIdIsAnyText) {
  EXPECT_EQ(*read_request_id(json("")), "");
  EXPECT_EQ(*read_request_id(json("id-1")), "id-1");
  EXPECT_EQ(read_request_id(json(5)).message(), "invalid type: integer `5`, expected a string");
}

// Keys come out in the order status, headers, body with no spaces. Headers keep the given order
// rather than sorted order. The body is written as an escaped JSON string, with quotes escaped and
// the non-ASCII bytes left as they are.
TEST(RelayPayloadTest, ProxyResponseIsCompactWithStatusHeadersBody) {
  const proxy_response response{
      500, {{"x-b", "2"}, {"content-type", "application/json"}}, "{\"error\":\"\xE4\xB8\xAD\"}"};
  EXPECT_EQ(write_proxy_response(response),
            "{\"status\":500,\"headers\":{\"x-b\":\"2\",\"content-type\":\"application/json\"},"
            "\"body\":\"{\\\"error\\\":\\\"\xE4\xB8\xAD\\\"}\"}");
  EXPECT_EQ(write_proxy_response({204, {}, ""}), R"({"status":204,"headers":{},"body":""})");
}

// One streaming case: the body is split into pieces to exercise state carried from one append to
// the next.
struct writer_case {
  std::string name;
  std::uint16_t status;
  header_list headers;
  std::vector<std::string> pieces; // the body as it arrives
};

class RelayResponseWriterTest : public testing::TestWithParam<writer_case> {};

// Writing while the body arrives must give the very text of the whole-answer writer, in pieces
// that stay near their size, and tell at every step how much text it holds (what the answers'
// bound counts: escapes and all, not the body's bytes).
TEST_P(RelayResponseWriterTest, WritesTheTextOfTheWholeAnswer) {
  // Sizes are sampled after start so that each append can be checked for never shrinking the
  // counted text.
  proxy_response_writer writer;
  writer.start(GetParam().status, GetParam().headers);
  std::string whole;
  std::size_t counted = writer.size();
  for (const auto &piece : GetParam().pieces) {
    writer.append(piece);
    whole += piece;
    EXPECT_GE(writer.size(), counted);
    counted = writer.size();
  }
  std::string joined;
  // The text from finish may come in several pieces, each bounded by twice piece_size. Joined,
  // they must equal the whole-answer text, which is built from the lossily decoded body.
  for (const auto &piece : writer.finish()) {
    EXPECT_LE(piece.size(), 2 * proxy_response_writer::piece_size);
    joined += piece;
  }
  EXPECT_EQ(writer.size(), joined.size());
  EXPECT_EQ(joined, write_proxy_response(
                        {GetParam().status, GetParam().headers, decode_utf8_lossy(whole)}));
}

// A body's text is what holding it costs: six bytes for a control byte, three for an invalid one.
TEST(RelayResponseWriterSizeTest, CountsTheEscapedTextAsItGrows) {
  // Quotes cost two bytes each, one for the backslash, so 10 quotes count 20. Plain letters cost
  // one byte each, so "abc" counts 3.
  struct {
    const char *name;
    std::string body;
    std::size_t text; // bytes of the body's text between its quotes
  } cases[] = {
      {"plain", "abc", 3},
      {"control_bytes", std::string(1000, '\x01'), 6000},
      {"invalid_bytes", std::string(1000, '\xFF'), 3000},
      {"quotes", std::string(10, '"'), 20},
  };
  for (const auto &c : cases) {
    proxy_response_writer writer;
    writer.start(200, {});
    // The size after start is the head's text, so subtracting it leaves only what the body added.
    const std::size_t head = writer.size();
    writer.append(c.body);
    EXPECT_EQ(writer.size() - head, c.text) << c.name;
  }
}

// The split-character case makes the writer carry an unfinished sequence across appends, and the
// unfinished-end case leaves one pending at finish. The last case sends 300 pieces of 16 KiB of
// quotes: 4,915,200 body bytes that become 9,830,400 bytes of escaped text, well beyond the piece
// bound.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayResponseWriterTest,
    testing::Values(
        writer_case{"empty_body", 204, {}, {}},
        writer_case{"json_with_quotes_and_backslashes",
                    200,
                    {{"content-type", "application/json"}, {"x-b", "2"}},
                    {R"({"a":"b\\c","d":"\"q\""})"}},
        writer_case{
            "character_split_between_pieces", 200, {}, {"\xE5\x8D", "\xB7\xE7", "\xA7\xAF"}},
        writer_case{"invalid_bytes_and_an_unfinished_end", 500, {}, {"ok\xFF", "\xE4\xB8"}},
        writer_case{
            "controls_and_line_ends", 200, {}, {std::string("a\0b\x01\x1F\x7F", 7), "\r\n\t\b\f/"}},
        writer_case{"several_mebibytes_in_small_pieces",
                    200,
                    {},
                    std::vector<std::string>(300, std::string(16 * 1024, '"'))}),
    [](const auto &info) { return info.param.name; });

} // namespace
} // namespace orvanta
