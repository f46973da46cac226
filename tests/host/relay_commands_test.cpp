/*
 * Drives the relay commands proxy_llm, proxy_volc_asr and start_proxy_llm_stream against loopback
 * servers whose origins are set through environment variables for each test's scope. The cases pin
 * down what reaches the wire, with framing headers left to the client, and how routes map to
 * upstream paths. They also cover which redirects are followed, where a broken exchange is
 * reported, and which arguments are refused before anything is sent. The last tests check how
 * answers count against the size limits. Each call runs through call_command or invoke_handler and
 * yields either status, lower-case headers and body, or a failure message.
 */
#include "lib/relay.h"
#include "support/relay_calls.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orvanta {
namespace {

using test::PrintTo;

using test::answer_with;
using test::call_command;
using test::http_response;
using test::llm_args;
using test::loopback_server;

// Page-side chat path; the relay sends it to the chat origin as /v1/chat/completions.
const std::string chat_path = "/api/llm/chat/completions";

class RelayTest : public testing::Test {
protected:
  test::no_proxies m_no_proxies;
};

// Points the chat-completions origin at `server` for the scope.
struct chat_upstream {
  explicit chat_upstream(const loopback_server &server)
      : origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin()) {}
  test::scoped_env origin;
};

// Collects the header names into a set, so a repeated name counts once; the tests compare the
// plain count separately to catch repeats.
std::set<std::string> names_of(const test::received_request &request) {
  const auto names = request.header_names();
  return {names.begin(), names.end()};
}

// Headers a page gives, with the full set of names expected on the wire and the values of some of
// them.
struct wire_case {
  std::string name;
  json headers;
  std::set<std::string> names;               // every header on the wire
  std::map<std::string, std::string> values; // some of them, by lower-case name
};

class RelayWireTest : public RelayTest, public testing::WithParamInterface<wire_case> {};

TEST_P(RelayWireTest, SendsThePagesHeadersAndBodyUnchanged) {
  loopback_server server(answer_with(http_response(200, {}, "ok")));
  const chat_upstream upstream(server);
  // The raw string keeps the JSON escape as six literal characters, making the body 61 bytes, the
  // content-length empty_map expects.
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"\u4e2d"}]})";
  const auto outcome = call_command("proxy_llm", llm_args(chat_path, GetParam().headers, body));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  ASSERT_EQ(server.request_count(), 1U);
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(names_of(request), GetParam().names);
  // The count fails if a name is sent twice, which the set comparison alone would miss.
  EXPECT_EQ(request.header_names().size(), GetParam().names.size()) << request.raw;
  for (const auto &[name, value] : GetParam().values)
    EXPECT_EQ(request.header(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayWireTest,
    testing::Values(wire_case{"empty_map",
                              json::object(),
                              {"host", "accept", "content-length"},
                              {{"accept", "*/*"}, {"content-length", "61"}}},
                    wire_case{"duplicate_names_send_the_later",
                              {{"Content-Type", "text/a"}, {"content-type", "application/json"}},
                              {"host", "accept", "content-length", "content-type"},
                              {{"content-type", "application/json"}}},
                    wire_case{"page_accept_replaces_the_clients",
                              {{"Accept", "text/event-stream"}},
                              {"host", "accept", "content-length"},
                              {{"accept", "text/event-stream"}}},
                    wire_case{"empty_value_is_sent",
                              {{"X-Empty", ""}, {"Authorization", "Bearer k"}},
                              {"host", "accept", "content-length", "x-empty", "authorization"},
                              {{"x-empty", ""}, {"authorization", "Bearer k"}}},
                    wire_case{"high_bytes_sent_raw",
                              {{"X-Note", "\xE4\xB8\xAD\tx"}},
                              {"host", "accept", "content-length", "x-note"},
                              {{"x-note", "\xE4\xB8\xAD\tx"}}}),
    [](const auto &info) { return info.param.name; });

TEST_F(RelayTest, SendsNamesLowerCaseAndALargeBodyWithoutExpect) {
  loopback_server server(answer_with(http_response(200, {}, "")));
  const chat_upstream upstream(server);
  // Just over 2 MiB, yet sent in one go with no Expect header.
  const std::string body(2 * 1024 * 1024 + 3, 'x');
  const auto outcome = call_command("proxy_llm", llm_args(chat_path, {{"X-Trace-ID", "1"}}, body));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  const auto request = server.requests().front();
  EXPECT_EQ(request.body, body);
  // The raw head shows the page's X-Trace-ID sent under its lower-case name.
  EXPECT_NE(request.raw.find("\r\nx-trace-id: 1\r\n"), std::string::npos);
  EXPECT_EQ(request.header("expect"), "");
  EXPECT_EQ(names_of(request),
            (std::set<std::string>{"host", "accept", "content-length", "x-trace-id"}));
}

// A page's framing would otherwise reach the wire as given: "content-length: 2" makes the rest
// of the body a second request carrying the credentials.
TEST_F(RelayTest, LeavesFramingToTheClient) {
  loopback_server server(answer_with(http_response(200, {}, "ok")));
  const chat_upstream upstream(server);
  const std::string smuggled = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "{}" + smuggled;
  // The page sets four framing and routing headers next to Authorization; all four are dropped and
  // only Authorization goes through.
  const auto outcome = call_command("proxy_llm", llm_args(chat_path,
                                                          {{"Authorization", "Bearer sk-1"},
                                                           {"Content-Length", "2"},
                                                           {"Transfer-Encoding", "identity"},
                                                           {"Host", "evil.test"},
                                                           {"Connection", "keep-alive"}},
                                                          body));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  ASSERT_EQ(server.request_count(), 1U);
  const auto request = server.requests().front();
  EXPECT_EQ(request.body, body);
  // Host and content-length are the client's own: the loopback address and the real body length,
  // not "2".
  EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(names_of(request),
            (std::set<std::string>{"host", "accept", "content-length", "authorization"}));
  // Exactly four names, so neither Transfer-Encoding nor Connection reached the wire.
  EXPECT_EQ(request.header_names().size(), 4U) << request.raw;
}

struct too_large_case {
  std::string name;
  bool announced; // the head gives the length, or the body comes in chunks
};

class RelayTooLargeTest : public RelayTest, public testing::WithParamInterface<too_large_case> {};

TEST_P(RelayTooLargeTest, OneShotAnswerOverTheLimitFailsWithItsText) {
  // The upstream hands out its answer one MiB at a time.
  const std::string mebibyte(1024 * 1024, 'x');
  loopback_server server(
      [&](const test::received_request &, test::loopback_connection &connection) {
        if (GetParam().announced) {
          // Known too large from its head: the client stops at the first piece.
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                          std::to_string(one_shot_body_limit + 1) + "\r\n\r\n" + mebibyte);
          return;
        }
        // Sends MiB chunks while the total so far is at most the limit, so more than the limit
        // goes out unless the client closes first. The empty chunk then ends the body.
        connection.send(test::http_head(200, {{"Transfer-Encoding", "chunked"}}));
        for (std::size_t sent = 0; sent <= one_shot_body_limit && connection.is_open();
             sent += mebibyte.size())
          connection.send(test::http_chunk(mebibyte));
        connection.send(test::http_chunk(""));
      });
  const chat_upstream upstream(server);
  // A quarter gigabyte goes through the client before it can refuse: on a loaded machine that
  // outlasts any fixed guard, so only a transfer that stopped moving counts as a hang.
  const auto outcome = call_command("proxy_llm", llm_args(chat_path, json::object(), ""), {},
                                    [&server] { return server.bytes_sent(); });
  ASSERT_FALSE(outcome.ok) << outcome.message;
  // Both ways give the same text, so it does not depend on how many bytes arrived before the
  // refusal.
  EXPECT_EQ(outcome.message, "response too large: 268435456 bytes");
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayTooLargeTest,
                         testing::Values(too_large_case{"announced_length", true},
                                         too_large_case{"chunked", false}),
                         [](const auto &info) { return info.param.name; });

struct status_case {
  std::string name;
  int status;
  std::string body;
};

class RelayStatusTest : public RelayTest, public testing::WithParamInterface<status_case> {};

// Any status, errors included, is still a successful outcome carrying status, body and headers.
TEST_P(RelayStatusTest, ReturnsEveryStatusAsAnAnswer) {
  loopback_server server(answer_with(
      http_response(GetParam().status, {{"Content-Type", "application/json"}}, GetParam().body)));
  // These cases go through the speech route, so only its origin is set.
  const test::scoped_env origin("ORVANTA_ASR_ORIGIN", server.origin());
  const auto outcome =
      call_command("proxy_volc_asr", test::asr_args("query", json::object(), "{}"));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.value["status"], GetParam().status);
  EXPECT_EQ(outcome.value["body"], GetParam().body);
  EXPECT_EQ(outcome.value["headers"]["content-type"], "application/json");
}

// The 204 case checks an empty body; the others cover client and server errors with and without
// JSON bodies.
INSTANTIATE_TEST_SUITE_P(Relay, RelayStatusTest,
                         testing::Values(status_case{"ok", 200, R"({"result":{}})"},
                                         status_case{"no_content", 204, ""},
                                         status_case{"unauthorized", 401, R"({"error":"bad key"})"},
                                         status_case{"too_many", 429, "slow down"},
                                         status_case{"server_error", 500, R"({"code":55000000})"}),
                         [](const auto &info) { return info.param.name; });

TEST_F(RelayTest, AnswerHoldsTheFinalHeadAndTheDecodedBody) {
  // The head repeats Set-Cookie under two cases, carries a value with a non-ASCII byte sequence,
  // and the 5-byte body ends in bytes that are not valid UTF-8.
  const std::string raw =
      "HTTP/1.1 200 OK\r\nX-Upper: Value\r\nSet-Cookie: a=1\r\nX-Raw: caf\xC3\xA9\r\n"
      "set-cookie: b=2\r\nContent-Length: 5\r\n\r\nok\xFF\xE4\xB8";
  loopback_server server(answer_with(raw));
  const chat_upstream upstream(server);
  const auto outcome = call_command("proxy_llm", llm_args(chat_path, json::object(), ""));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // Names are lower-cased and keep the order they first appear in. A repeated name keeps its later
  // value, and the non-ASCII value comes back empty. Each of the body's two invalid sequences
  // becomes the U+FFFD replacement character.
  EXPECT_EQ(
      outcome.value.dump(),
      "{\"status\":200,\"headers\":{\"x-upper\":\"Value\",\"set-cookie\":\"b=2\",\"x-raw\":\"\","
      "\"content-length\":\"5\"},\"body\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

// /v1/chat/completions redirects to /hop/1, ... /hop/{hops-1}, which answers.
test::responder redirect_chain(int hops) {
  return [hops](const test::received_request &request, test::loopback_connection &connection) {
    // The first target counts as hop 0 and /hop/N as hop N.
    const int at = request.target.starts_with("/hop/") ? std::stoi(request.target.substr(5)) : 0;
    // Redirects while at is below hops. With 10 hops the requests go to hop 0 through hop 10 and
    // the last one answers: ten redirects, eleven requests.
    if (at + 1 < hops + 1 && at < hops) {
      connection.send(http_response(
          307, {{"Location", "/hop/" + std::to_string(at + 1)}, {"X-Hop", "yes"}}, "moved"));
      return;
    }
    // X-Final echoes the body of the final request, showing it survived every 307.
    connection.send(http_response(200, {{"X-Final", request.body}}, "arrived"));
  };
}

TEST_F(RelayTest, FollowsTenRedirectsAndKeepsOnlyTheLastHead) {
  loopback_server server(redirect_chain(10));
  const chat_upstream upstream(server);
  const auto outcome = call_command("proxy_llm", llm_args(chat_path, json::object(), "same body"));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // Ten followed redirects make eleven requests, and only the final head is kept, so no X-Hop
  // appears.
  EXPECT_EQ(server.request_count(), 11U);
  EXPECT_EQ(outcome.value["body"], "arrived");
  EXPECT_EQ(outcome.value["headers"]["x-final"], "same body");
  EXPECT_FALSE(outcome.value["headers"].contains("x-hop"));
}

TEST_F(RelayTest, EleventhRedirectFailsTheRequest) {
  // With 11 hops, the request at /hop/10 answers with an eleventh redirect, and the client refuses
  // it after eleven requests.
  loopback_server server(redirect_chain(11));
  const chat_upstream upstream(server);
  const auto outcome = call_command("proxy_llm", llm_args(chat_path, json::object(), ""));
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.message.starts_with("request failed: ")) << outcome.message;
  EXPECT_EQ(server.request_count(), 11U);
}

std::string with_ports(std::string text, const loopback_server &a, const loopback_server &b) {
  // Replaces the first "{a}" and the first "{b}" in `text` with the two servers' ports; 3 is the
  // length of either mark.
  for (const auto &[mark, port] : {std::pair{"{a}", a.port()}, std::pair{"{b}", b.port()}})
    if (const auto at = text.find(mark); at != std::string::npos)
      text.replace(at, 3, std::to_string(port));
  return text;
}

struct redirect_case {
  std::string name;
  int status;
  std::string location; // "{a}" is the redirecting server's port, "{b}" another server's
  bool followed;
  std::string method_after; // of the followed request
};

class RelayRedirectTest : public RelayTest, public testing::WithParamInterface<redirect_case> {};

// The page's headers and body go only where the page sent them: a redirect is followed on its
// origin, and anywhere else the redirect itself is the answer.
TEST_P(RelayRedirectTest, FollowsOnlyOnTheSameOrigin) {
  loopback_server other(answer_with(http_response(200, {}, "elsewhere")));
  std::string location;
  loopback_server server(
      [&](const test::received_request &request, test::loopback_connection &connection) {
        if (request.target == "/v1/chat/completions")
          connection.send(http_response(GetParam().status, {{"Location", location}}, "moved"));
        else
          connection.send(http_response(200, {}, "arrived"));
      });
  location = with_ports(GetParam().location, server, other);
  const chat_upstream upstream(server);
  // Credentials ride along so the followed request can be checked for them.
  const auto outcome = call_command(
      "proxy_llm",
      llm_args(chat_path, {{"Authorization", "Bearer sk-1"}, {"X-Api-Key", "k"}}, "the body"));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // No case may reach the other server, the other-port one included.
  EXPECT_EQ(other.request_count(), 0U);
  const auto requests = server.requests();
  // A redirect that is not followed comes back as the answer itself, its Location unchanged.
  if (!GetParam().followed) {
    EXPECT_EQ(requests.size(), 1U);
    EXPECT_EQ(outcome.value["status"], GetParam().status);
    EXPECT_EQ(outcome.value["headers"]["location"], location);
    EXPECT_EQ(outcome.value["body"], "moved");
    return;
  }
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(outcome.value["body"], "arrived");
  const auto &next = requests[1];
  EXPECT_EQ(next.target, "/next");
  EXPECT_EQ(next.method, GetParam().method_after);
  EXPECT_EQ(next.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(next.header("x-api-key"), "k");
  // A 301, 302 or 303 becomes a GET without the body; a 307 or 308 resends the body with POST.
  EXPECT_EQ(next.body, GetParam().method_after == "POST" ? "the body" : "");
}

// Relative and absolute same-origin locations are followed. Another port, host name or scheme, a
// non-HTTP scheme, or a Location that does not parse makes the redirect the answer.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayRedirectTest,
    testing::Values(
        redirect_case{"relative", 307, "/next", true, "POST"},
        redirect_case{"absolute_same_origin", 308, "http://127.0.0.1:{a}/next", true, "POST"},
        redirect_case{"see_other_turns_into_get", 303, "/next", true, "GET"},
        redirect_case{"found_turns_into_get", 302, "/next", true, "GET"},
        redirect_case{"moved_turns_into_get", 301, "/next", true, "GET"},
        redirect_case{"other_port", 307, "http://127.0.0.1:{b}/next", false, ""},
        redirect_case{"other_host_same_port", 307, "http://localhost:{a}/next", false, ""},
        redirect_case{"other_scheme", 307, "https://127.0.0.1:{a}/next", false, ""},
        redirect_case{"not_http", 302, "ftp://127.0.0.1:{a}/next", false, ""},
        redirect_case{"unparsable", 302, "http://[::1/next", false, ""}),
    [](const auto &info) { return info.param.name; });

struct failure_case {
  std::string name;
  std::string raw_before_reset; // what the server sends before it resets the connection
  std::string prefix;
};

class RelayFailureTest : public RelayTest, public testing::WithParamInterface<failure_case> {};

TEST_P(RelayFailureTest, NamesWhereTheExchangeBroke) {
  loopback_server server([](const test::received_request &, test::loopback_connection &connection) {
    // The server sends its bytes and then resets the connection.
    connection.send(GetParam().raw_before_reset);
    connection.reset();
  });
  const chat_upstream upstream(server);
  const auto outcome = call_command("proxy_llm", llm_args(chat_path, json::object(), ""));
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.message.starts_with(GetParam().prefix)) << outcome.message;
  // The message runs past the prefix, so it also carries the underlying reason.
  EXPECT_GT(outcome.message.size(), GetParam().prefix.size());
}

// Breaks before a final head report "request failed: " and breaks after it "read body failed: ". A
// redirect that is being followed counts as before.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayFailureTest,
    testing::Values(
        failure_case{"reset_before_head", "", "request failed: "},
        failure_case{"reset_inside_head", "HTTP/1.1 200 OK\r\nContent-Le", "request failed: "},
        // Before the answer that is not followed, nothing has arrived.
        failure_case{"reset_inside_a_followed_redirect",
                     "HTTP/1.1 307 X\r\nLocation: /next\r\nContent-Length: 10\r\n\r\npart",
                     "request failed: "},
        failure_case{"reset_mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
                     "read body failed: "},
        failure_case{"reset_after_head_of_error", "HTTP/1.1 500 X\r\nContent-Length: 10\r\n\r\n",
                     "read body failed: "}),
    [](const auto &info) { return info.param.name; });

TEST_F(RelayTest, UnreachableUpstreamFailsTheRequest) {
  // An origin on the port test::unused_port gives, used for both routes at once.
  const std::string origin = "http://127.0.0.1:" + std::to_string(test::unused_port());
  const test::scoped_env asr("ORVANTA_ASR_ORIGIN", origin);
  const test::scoped_env chat("ORVANTA_LLM_CHAT_ORIGIN", origin);
  for (const auto &[name, args] :
       {std::pair{"proxy_volc_asr", test::asr_args("submit", json::object(), "")},
        std::pair{"proxy_llm", llm_args(chat_path, json::object(), "")}}) {
    const auto outcome = call_command(name, args);
    ASSERT_FALSE(outcome.ok) << name;
    EXPECT_TRUE(outcome.message.starts_with("request failed: ")) << outcome.message;
  }
}

struct rejection_case {
  std::string name;
  std::string command;
  json args;
  std::string message;
};

class RelayRejectionTest : public RelayTest, public testing::WithParamInterface<rejection_case> {};

// Refusals come before any upstream request and before any event is emitted.
TEST_P(RelayRejectionTest, RejectsBeforeAnythingIsSent) {
  loopback_server server(answer_with(http_response(200, {}, "")));
  const test::scoped_env asr("ORVANTA_ASR_ORIGIN", server.origin());
  const chat_upstream chat(server);
  // All three origins point at the server, so any request a refusal let through would be counted.
  const test::scoped_env responses("ORVANTA_LLM_RESPONSES_ORIGIN", server.origin());
  test::event_log events;
  const auto outcome = call_command(GetParam().command, GetParam().args, events.services());
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, GetParam().message);
  EXPECT_EQ(server.request_count(), 0U);
  EXPECT_TRUE(events.events().empty());
}

// A header value with an embedded line feed, shared by several cases.
const json bad_value = {{"X-Key", "sk-1\nX: y"}};

// The cases fix the order of checks: endpoint or api url before headers, header name before value,
// and requestId before payload. Argument errors name the argument and the command.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayRejectionTest,
    testing::Values(
        rejection_case{"bad_keyword_before_bad_header", "proxy_volc_asr",
                       test::asr_args("submit/", bad_value, ""), "invalid endpoint"},
        rejection_case{"empty_keyword", "proxy_volc_asr", test::asr_args("", json::object(), ""),
                       "invalid endpoint"},
        rejection_case{"header_value", "proxy_volc_asr", test::asr_args("query", bad_value, ""),
                       "invalid header value: X-Key"},
        rejection_case{"header_name_before_value", "proxy_volc_asr",
                       test::asr_args("query", {{"X Key", "a\nb"}}, ""),
                       "invalid header name: X Key"},
        rejection_case{"bad_path_before_bad_header", "proxy_llm",
                       llm_args("/api/llm/embeddings", bad_value, ""), "invalid llm api url"},
        rejection_case{"llm_header_value", "proxy_llm", llm_args(chat_path, bad_value, ""),
                       "invalid header value: X-Key"},
        rejection_case{"missing_payload", "proxy_llm", json::object(),
                       "invalid args `payload` for command `proxy_llm`: command proxy_llm missing "
                       "required key payload"},
        rejection_case{"missing_field",
                       "proxy_llm",
                       {{"payload", {{"apiUrl", chat_path}, {"headers", json::object()}}}},
                       "invalid args `payload` for command `proxy_llm`: missing field `body`"},
        rejection_case{"short_array",
                       "proxy_volc_asr",
                       {{"payload", {"query", json::object()}}},
                       "invalid args `payload` for command `proxy_volc_asr`: invalid length 2, "
                       "expected struct VolcAsrProxyPayload with 3 elements"},
        rejection_case{"stream_request_id_read_first",
                       "start_proxy_llm_stream",
                       {{"requestId", 7}, {"payload", 1}},
                       "invalid args `requestId` for command `start_proxy_llm_stream`: invalid "
                       "type: integer `7`, expected a string"},
        rejection_case{"stream_missing_payload",
                       "start_proxy_llm_stream",
                       {{"requestId", "r"}},
                       "invalid args `payload` for command `start_proxy_llm_stream`: command "
                       "start_proxy_llm_stream missing required key payload"},
        rejection_case{
            "stream_bad_path",
            "start_proxy_llm_stream",
            {{"requestId", "r"},
             {"payload",
              {{"apiUrl", "/api/llm/responses?x=1"}, {"headers", json::object()}, {"body", ""}}}},
            "invalid llm api url"},
        rejection_case{
            "stream_bad_header",
            "start_proxy_llm_stream",
            {{"requestId", "r"}, {"payload", llm_args(chat_path, bad_value, "")["payload"]}},
            "invalid header value: X-Key"}),
    [](const auto &info) { return info.param.name; });

struct route_case {
  std::string name;
  std::string command;
  json args;
  std::string server; // "asr", "chat" or "responses"
  std::string target;
};

class RelayRouteTest : public RelayTest, public testing::WithParamInterface<route_case> {};

TEST_P(RelayRouteTest, PostsToTheMappedUpstream) {
  std::map<std::string, std::unique_ptr<loopback_server>> servers;
  // One server per upstream, each answering with its own name, so the body tells which one was
  // reached.
  for (const char *name : {"asr", "chat", "responses"})
    servers[name] = std::make_unique<loopback_server>(answer_with(http_response(200, {}, name)));
  const test::scoped_env asr("ORVANTA_ASR_ORIGIN", servers["asr"]->origin());
  const test::scoped_env chat("ORVANTA_LLM_CHAT_ORIGIN", servers["chat"]->origin());
  const test::scoped_env responses("ORVANTA_LLM_RESPONSES_ORIGIN", servers["responses"]->origin());
  const auto outcome = call_command(GetParam().command, GetParam().args);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.value["body"], GetParam().server);
  const auto requests = servers[GetParam().server]->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests.front().target, GetParam().target);
}

// The speech keyword is trimmed and matched in any case, and so is the api url. An absolute url is
// routed by its path ending to the chat origin. "/API/LLM/RESPONSES" maps to /api/v3/responses.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayRouteTest,
    testing::Values(route_case{"submit_with_blanks", "proxy_volc_asr",
                               test::asr_args(" Submit ", json::object(), ""), "asr",
                               "/api/v3/auc/bigmodel/submit"},
                    route_case{"query_line_feed", "proxy_volc_asr",
                               test::asr_args("Query\n", json::object(), ""), "asr",
                               "/api/v3/auc/bigmodel/query"},
                    route_case{"chat", "proxy_llm", llm_args(chat_path, json::object(), ""), "chat",
                               "/v1/chat/completions"},
                    route_case{"responses_upper", "proxy_llm",
                               llm_args(" /API/LLM/RESPONSES ", json::object(), ""), "responses",
                               "/api/v3/responses"},
                    route_case{"absolute_url_ending", "proxy_llm",
                               llm_args("http://elsewhere.test/api/llm/chat/completions",
                                        json::object(), ""),
                               "chat", "/v1/chat/completions"}),
    [](const auto &info) { return info.param.name; });

TEST_F(RelayTest, ConcurrentCallsAreAnsweredIndependently) {
  test::gate release_first;
  loopback_server server(
      [&](const test::received_request &request, test::loopback_connection &connection) {
        // The upstream holds back the answer to "first" until the gate opens.
        if (request.body == "first")
          release_first.wait();
        connection.send(http_response(200, {}, request.body));
      });
  const chat_upstream upstream(server);
  test::reply_capture first;
  test::reply_capture second;
  const host_services quiet{[](std::string, json) {}};
  command_call first_call =
      test::make_call("proxy_llm", llm_args(chat_path, json::object(), "first"), first);
  command_call second_call =
      test::make_call("proxy_llm", llm_args(chat_path, json::object(), "second"), second);
  // Both calls start without waiting for their answers, so they run at the same time.
  ASSERT_TRUE(invoke_handler(first_call, quiet));
  ASSERT_TRUE(invoke_handler(second_call, quiet));
  // The second is answered while the first's upstream still holds its answer back.
  const auto second_outcome = second.wait();
  ASSERT_TRUE(second_outcome.ok) << second_outcome.message;
  EXPECT_EQ(second_outcome.value["body"], "second");
  // The first is still unanswered, since its upstream is held.
  EXPECT_FALSE(first.answered());
  release_first.open();
  const auto first_outcome = first.wait();
  ASSERT_TRUE(first_outcome.ok) << first_outcome.message;
  EXPECT_EQ(first_outcome.value["body"], "first");
}

// The page's side as the bridge is: an answer written as text comes with the hold that counts it,
// which stays here until the test lets the answer go, as the window keeps it until it is sent.
class text_reply {
public:
  // Each callback holds its own copy of the shared state, so the state lives as long as the reply
  // does.
  std::shared_ptr<call_reply> reply() {
    auto shared = m_state;
    return std::make_shared<call_reply>(
        [shared](result<json> outcome) {
          const std::lock_guard lock(shared->mutex);
          shared->rejected = outcome ? "" : outcome.message();
          shared->changed.notify_all();
        },
        [shared](std::vector<std::string> text, budget_hold held) {
          const std::lock_guard lock(shared->mutex);
          shared->text_bytes = 0;
          for (const auto &piece : text)
            shared->text_bytes += piece.size();
          shared->held = std::move(held);
          shared->rejected = "";
          shared->changed.notify_all();
        });
  }
  // Waits for the answer (a long guard: hundreds of MiB cross loopback); the rejection, or "".
  std::string wait() {
    std::unique_lock lock(m_state->mutex);
    const bool came = m_state->changed.wait_for(lock, std::chrono::minutes(2),
                                                [&] { return m_state->rejected.has_value(); });
    // Returns "no answer" if neither callback ran within two minutes.
    return came ? *m_state->rejected : "no answer";
  }
  [[nodiscard]] std::size_t text_bytes() const { return m_state->text_bytes; }
  [[nodiscard]] std::size_t held_bytes() const { return m_state->held.bytes(); }
  // Releasing the hold is what lets a later answer fit under the budget again.
  void deliver() { m_state->held.release(); }

private:
  struct state {
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until a callback runs; then the rejection message, or "" for an answer.
    std::optional<std::string> rejected;
    std::size_t text_bytes = 0;
    budget_hold held;
  };
  std::shared_ptr<state> m_state = std::make_shared<state>();
};

// Answers of control bytes, which the answer's text holds as six bytes each: "big" 40 MiB of them
// (240 MiB of text), anything else 3 MiB (18 MiB), and "huge" 43 MiB (258 MiB).
loopback_server control_bytes_upstream() {
  return loopback_server(
      [](const test::received_request &request, test::loopback_connection &connection) {
        // Picks 40 MiB for "big", 43 MiB for "huge" and 3 MiB otherwise; shifting left by 20 turns
        // mebibytes into bytes.
        const std::size_t mebibytes = request.body == "big" ? 40 : request.body == "huge" ? 43 : 3;
        connection.send(http_response(200, {}, std::string(mebibytes << 20, '\x01')));
      });
}

// Starts a proxy_llm call whose answer goes to `page` and waits for it; "" means the answer
// arrived as text.
std::string call_with(text_reply &page, const std::string &body) {
  command_call call{"proxy_llm", llm_args(chat_path, json::object(), body), page.reply()};
  EXPECT_TRUE(invoke_handler(call, {}));
  return page.wait();
}

TEST_F(RelayTest, AnswersAreCountedAsTheTextHeldUntilThePageHasIt) {
  loopback_server server = control_bytes_upstream();
  const chat_upstream upstream(server);
  text_reply big;
  ASSERT_EQ(call_with(big, "big"), "");
  // 40 MiB of control bytes give more than 240 MiB of text, and the hold covers all of it.
  EXPECT_GT(big.text_bytes(), std::size_t{240} << 20);
  EXPECT_EQ(big.held_bytes(), big.text_bytes());
  // 18 MiB of text more would pass 256 MiB while the first answer is still on its way.
  text_reply small;
  EXPECT_EQ(call_with(small, "small"),
            "request failed: the answers held at once would pass 256 MiB");
  // Once the page has the first answer its hold ends, and the same small answer now fits.
  big.deliver();
  text_reply after;
  EXPECT_EQ(call_with(after, "small"), "");
  EXPECT_EQ(after.held_bytes(), after.text_bytes());
}

TEST_F(RelayTest, AnAnswerWhoseTextAlonePassesTheLimitIsTooLarge) {
  loopback_server server = control_bytes_upstream();
  const chat_upstream upstream(server);
  text_reply page;
  // 43 MiB become 258 MiB of text, over the limit with nothing else held, and fail with the same
  // text as an oversize body.
  EXPECT_EQ(call_with(page, "huge"), "response too large: 268435456 bytes");
}

} // namespace
} // namespace orvanta
