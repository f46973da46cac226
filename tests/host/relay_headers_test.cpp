/*
 * Tests header handling in both directions of the relay. build_header_set validates and normalises
 * the header list sent by the page, and wire_header_lines turns the resulting set into the lines
 * handed to the HTTP client. response_head parses the upstream answer one line at a time. Failures
 * are compared as message strings, where "" stands for acceptance. head_of lets each test write a
 * response head as plain strings, with "" as the blank line that ends a head.
 */
#include "lib/headers.h"
#include "lib/response_head.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

using test::PrintTo;

// One validation case: page is the header list as the page sent it, in order.
struct header_case {
  std::string name;
  header_list page;
  std::string error; // "" when accepted
};

class RelayHeaderCheckTest : public testing::TestWithParam<header_case> {};

TEST_P(RelayHeaderCheckTest, AcceptsOrNamesTheHeader) {
  // The result converts to bool on success, so accepted cases compare "" with the expected error.
  auto set = build_header_set(GetParam().page);
  EXPECT_EQ(set ? "" : set.message(), GetParam().error);
}

// Names must use only token characters, while values may hold tab, space and bytes at or above
// 0x80. NUL, CR, LF, 0x1F and 0x7F in a value are refused. Within one entry the name is checked
// before the value. Across entries the first failing entry in list order is reported, which is why
// "ok" with a line feed wins over the later bad name. Messages carry the header name but never its
// value.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayHeaderCheckTest,
    testing::Values(
        header_case{
            "token_names", {{"Authorization", "Bearer k"}, {"X-Api-Key!#$%&'*+.^_`|~0", "v"}}, ""},
        header_case{"tab_and_high_bytes_in_value", {{"x", "a\tb \xE4\xB8\xAD \xFF"}}, ""},
        header_case{"empty_value", {{"x", ""}}, ""},
        header_case{"space_in_name", {{"X Key", "v"}}, "invalid header name: X Key"},
        header_case{"colon_in_name", {{"x:y", "v"}}, "invalid header name: x:y"},
        header_case{"empty_name", {{"", "v"}}, "invalid header name: "},
        header_case{"non_ascii_name",
                    {{"\xC3\xA9t\xC3\xA9", "v"}},
                    "invalid header name: \xC3\xA9t\xC3\xA9"},
        header_case{"line_feed_value",
                    {{"X-Key", "sk-secret\nInjected: 1"}},
                    "invalid header value: X-Key"},
        header_case{"carriage_return_value", {{"X-Key", "a\rb"}}, "invalid header value: X-Key"},
        header_case{"nul_value", {{"k", std::string("a\0b", 3)}}, "invalid header value: k"},
        header_case{"unit_separator_value", {{"k", "\x1F"}}, "invalid header value: k"},
        header_case{"delete_value", {{"k", "\x7F"}}, "invalid header value: k"},
        header_case{
            "name_checked_before_value", {{"bad name", "\n"}}, "invalid header name: bad name"},
        header_case{"first_bad_entry_reports",
                    {{"ok", "\n"}, {"bad name", "v"}},
                    "invalid header value: ok"}),
    [](const auto &info) { return info.param.name; });

// The value holds a key-like secret plus a line feed. The failure must name the header without
// echoing any of the value.
TEST(RelayHeaderTest, ValueNeverAppearsInTheMessage) {
  auto set = build_header_set({{"Authorization", "Bearer sk-123\n"}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.message().find("sk-123"), std::string::npos);
}

// Names are compared without regard to case and stored lower-cased. A repeated name takes the
// later value but keeps the place of its first occurrence, so content-type stays ahead of x.
TEST(RelayHeaderTest, LaterNameReplacesEarlierWithoutRegardToCase) {
  auto set = build_header_set({{"Content-Type", "text/a"}, {"x", "1"}, {"content-TYPE", "text/b"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->entries, (header_list{{"content-type", "text/b"}, {"x", "1"}}));
}

// Framing and hop-by-hop names are dropped in any letter case, including Proxy-Authorization and
// proxy-connection. Look-alikes such as X-Content-Length, Hosts and Proxy pass through untouched,
// and the survivors keep their input order.
TEST(RelayHeaderTest, LeavesOutNamesThatFrameTheRequestOrBelongToOneHop) {
  auto set = build_header_set({{"Content-Length", "2"},
                               {"TRANSFER-ENCODING", "chunked"},
                               {"Host", "evil.test"},
                               {"Connection", "keep-alive, Upgrade"},
                               {"Keep-Alive", "timeout=5"},
                               {"TE", "trailers"},
                               {"Trailer", "X-Sum"},
                               {"Upgrade", "h2c"},
                               {"Proxy-Authorization", "Basic eA=="},
                               {"proxy-connection", "close"},
                               {"X-Content-Length", "1"},
                               {"Proxy", "kept: no dash"},
                               {"Hosts", "1"},
                               {"Authorization", "Bearer k"}});
  ASSERT_TRUE(set) << set.message();
  EXPECT_EQ(set->entries, (header_list{{"x-content-length", "1"},
                                       {"proxy", "kept: no dash"},
                                       {"hosts", "1"},
                                       {"authorization", "Bearer k"}}));
  // They are still checked: a bad value is reported with its name.
  EXPECT_EQ(build_header_set({{"Content-Length", "2\r\nX: y"}}).message(),
            "invalid header value: Content-Length");
}

// One wire case: lines is the exact list wire_header_lines must return for the set built from
// page.
struct wire_case {
  std::string name;
  header_list page;
  std::vector<std::string> lines;
};

class RelayWireLinesTest : public testing::TestWithParam<wire_case> {};

TEST_P(RelayWireLinesTest, SwitchesOffTheClientsOwnHeaders) {
  auto set = build_header_set(GetParam().page);
  ASSERT_TRUE(set);
  EXPECT_EQ(wire_header_lines(*set), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayWireLinesTest,
    testing::Values(
        wire_case{"empty_map", {}, {"Content-Type:", "Expect:", "Accept:", "accept: */*"}},
        wire_case{"page_accept",
                  {{"Accept", "text/event-stream"}},
                  {"Content-Type:", "Expect:", "Accept:", "accept: text/event-stream"}},
        wire_case{"empty_and_blank_values",
                  {{"X-A", ""}, {"X-B", " \t"}},
                  {"Content-Type:", "Expect:", "Accept:", "x-a;", "x-b;", "accept: */*"}},
        wire_case{"names_lower_case",
                  {{"Content-Type", "application/json"}},
                  {"Content-Type:", "Expect:", "Accept:", "content-type: application/json",
                   "accept: */*"}}),
    [](const auto &info) { return info.param.name; });

// Appends CRLF to each line because feed_line is handed lines together with their terminator.
response_head head_of(const std::vector<std::string> &lines) {
  response_head head;
  for (const auto &line : lines)
    head.feed_line(line + "\r\n");
  return head;
}

// A repeated name keeps one entry at its first position with the last value, so set-cookie ends up
// as b=2. Surrounding tabs are trimmed. The value holding non-ASCII bytes and the one holding a
// control byte are both listed as empty.
TEST(RelayResponseHeadTest, ListsLowerCaseNamesLastValueWinsAndBlanksInvisibleValues) {
  const response_head head = head_of({"HTTP/1.1 200 OK", "Set-Cookie: a=1", "X-Raw: caf\xC3\xA9",
                                      "X-Tab:\tv\t", "set-cookie: b=2",
                                      "X-Ctl: a\x01"
                                      "b",
                                      ""});
  EXPECT_EQ(head.status(), 200);
  EXPECT_TRUE(head.is_final());
  EXPECT_EQ(head.headers(),
            (header_list{{"set-cookie", "b=2"}, {"x-raw", ""}, {"x-tab", "v"}, {"x-ctl", ""}}));
}

// A new status line discards the previous head, so the 302 and 100 heads leave nothing behind.
// Only the 201 head's headers remain, and a line after the final head's blank line is ignored.
TEST(RelayResponseHeadTest, KeepsOnlyTheHeadOfTheLastResponse) {
  const response_head head =
      head_of({"HTTP/1.1 302 Found", "Location: /next", "X-Hop: 1", "", "HTTP/1.1 100 Continue", "",
               "HTTP/1.1 201 Created", "X-Final: yes", "", "X-Trailer: late"});
  EXPECT_EQ(head.status(), 201);
  EXPECT_EQ(head.headers(), (header_list{{"x-final", "yes"}}));
}

// One finality case: final and redirect are the expected is_final() and is_redirect() results
// after feeding lines.
struct finality_case {
  std::string name;
  std::vector<std::string> lines;
  bool final;
  bool redirect;
};

class RelayResponseFinalityTest : public testing::TestWithParam<finality_case> {};

TEST_P(RelayResponseFinalityTest, KnowsWhetherTheHeadIsWholeAndWhetherItRedirects) {
  const response_head head = head_of(GetParam().lines);
  EXPECT_EQ(head.is_final(), GetParam().final);
  EXPECT_EQ(head.is_redirect(), GetParam().redirect);
}

// In these cases a head counts as final only after its blank line and only for a non-1xx status.
// Redirect needs a final head with a 3xx status and a Location header. That excludes 302 without
// Location, 304 with Location and 201 with Location.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayResponseFinalityTest,
    testing::Values(
        finality_case{"ok", {"HTTP/1.1 200 OK", ""}, true, false},
        finality_case{"head_unfinished", {"HTTP/1.1 200 OK", "A: b"}, false, false},
        finality_case{"interim", {"HTTP/1.1 100 Continue", ""}, false, false},
        finality_case{"redirect", {"HTTP/1.1 307 X", "Location: /a", ""}, true, true},
        finality_case{"redirect_unfinished", {"HTTP/1.1 307 X", "Location: /a"}, false, false},
        finality_case{"redirect_without_location", {"HTTP/1.1 302 Found", ""}, true, false},
        finality_case{"not_modified", {"HTTP/1.1 304 X", "Location: /a", ""}, true, false},
        finality_case{"created_with_location", {"HTTP/1.1 201 X", "Location: /a", ""}, true, false},
        finality_case{"nothing", {}, false, false}),
    [](const auto &info) { return info.param.name; });

// location() keeps the first Location value with its raw bytes and inner space, trimmed only at
// its ends. headers() still follows last-value-wins for the same name.
TEST(RelayResponseHeadTest, KeepsTheFirstLocationAsItCame) {
  const response_head head =
      head_of({"HTTP/1.1 302 Found", "Location:  /caf\xC3\xA9 x ", "Location: /second", ""});
  EXPECT_EQ(head.location(), "/caf\xC3\xA9 x");
  EXPECT_EQ(head.headers(), (header_list{{"location", "/second"}}));
}

} // namespace
} // namespace orvanta
