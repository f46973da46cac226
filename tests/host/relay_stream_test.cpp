#include "support/case_name.h"
#include "support/relay_calls.h"

#include "lib/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <string>
#include <vector>

namespace orvanta {
namespace {

using test::http_chunk;
using test::http_head;
using test::http_response;
using test::loopback_server;
using test::PrintTo;

const std::string chat_path = "/api/llm/chat/completions";
const std::string fffd = "\xEF\xBF\xBD";
const test::header_pairs chunked = {{"Transfer-Encoding", "chunked"}};

json stream_args(const std::string &request_id, const std::string &api_url = chat_path) {
  return {{"requestId", request_id},
          {"payload", test::llm_args(api_url, json::object(), "{}")["payload"]}};
}

// The events of one stream as compact JSON lines: "name payload".
std::vector<std::string> lines_of(const std::vector<test::host_event> &events) {
  std::vector<std::string> lines;
  for (const auto &event : events)
    lines.push_back(event.name + " " + event.payload.dump());
  return lines;
}

std::string chunk_line(const std::string &id, const std::string &text) {
  return "llm_stream_chunk " + json{{"requestId", id}, {"chunk", text}}.dump();
}
std::string error_line(const std::string &id, const std::string &message) {
  return "llm_stream_error " + json{{"requestId", id}, {"message", message}}.dump();
}
std::string done_line(const std::string &id) {
  return "llm_stream_done " + json{{"requestId", id}}.dump();
}

class RelayStreamTest : public testing::Test {
protected:
  // Starts one stream against `server` and waits for its done event.
  std::vector<std::string> run_stream(const loopback_server &server, const std::string &id = "r1") {
    const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin());
    const auto answer =
        test::call_command("start_proxy_llm_stream", stream_args(id), m_events.services());
    EXPECT_TRUE(answer.ok) << answer.message;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_TRUE(m_events.wait_for_done(1));
    return lines_of(m_events.events());
  }

  test::no_proxies m_no_proxies;
  test::event_log m_events;
};

struct stream_case {
  std::string name;
  std::string raw; // the whole answer the server sends
  std::vector<std::string> events;
};

class RelayStreamAnswerTest : public RelayStreamTest,
                              public testing::WithParamInterface<stream_case> {};

TEST_P(RelayStreamAnswerTest, EmitsChunksErrorAndDoneInOrder) {
  loopback_server server(test::answer_with(GetParam().raw));
  EXPECT_EQ(run_stream(server), GetParam().events);
}

std::string chinese(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += "\xE5\xAD\x97"; // 字
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayStreamAnswerTest,
    testing::Values(
        stream_case{"empty_success_body", http_response(200, {}, ""), {done_line("r1")}},
        stream_case{"no_content", http_response(204, {}, ""), {done_line("r1")}},
        // The unfinished character at the end is known to be broken only when the body ends.
        stream_case{"body_with_invalid_utf8",
                    http_response(200, {}, "data: a\xFF\xE4\xB8"),
                    {chunk_line("r1", "data: a" + fffd), chunk_line("r1", fffd), done_line("r1")}},
        stream_case{"too_many_requests",
                    http_response(429, {}, "slow down"),
                    {error_line("r1", "upstream 429: slow down"), done_line("r1")}},
        stream_case{"empty_error_body",
                    http_response(503, {}, ""),
                    {error_line("r1", "upstream 503: "), done_line("r1")}},
        stream_case{"long_error_body_cut_at_200_characters",
                    http_response(500, {}, chinese(300)),
                    {error_line("r1", "upstream 500: " + chinese(200)), done_line("r1")}},
        stream_case{"error_body_decoded",
                    http_response(401, {}, "bad\xFF"),
                    {error_line("r1", "upstream 401: bad" + fffd), done_line("r1")}},
        stream_case{
            "long_error_body_in_pieces_split_inside_characters",
            http_head(500, chunked) + http_chunk(chinese(150).substr(1)) +
                http_chunk(chinese(100000)) + http_chunk(""),
            {error_line("r1", "upstream 500: " + fffd + fffd + chinese(198)), done_line("r1")}},
        stream_case{"error_body_broken",
                    "HTTP/1.1 500 X\r\nContent-Length: 50\r\n\r\nshort",
                    {error_line("r1", "upstream 500"), done_line("r1")}}),
    [](const auto &info) { return info.param.name; });

TEST_F(RelayStreamTest, ForwardsPiecesAsTheyArriveWithSplitCharactersWhole) {
  test::gate first_seen;
  loopback_server server(
      [&](const test::received_request &, test::loopback_connection &connection) {
        connection.send(http_head(200, chunked) + http_chunk("data: \xE4\xBD\xA0\xE5"));
        first_seen.wait(); // the rest goes out only after the page got the first piece
        connection.send(http_chunk("\xA5\xBD\n\n") + http_chunk(""));
      });
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin());
  const auto answer =
      test::call_command("start_proxy_llm_stream", stream_args("s"), m_events.services());
  ASSERT_TRUE(answer.ok) << answer.message;
  ASSERT_TRUE(m_events.wait_for([](const auto &events) { return !events.empty(); }));
  first_seen.open();
  ASSERT_TRUE(m_events.wait_for_done(1));
  EXPECT_EQ(lines_of(m_events.events()),
            (std::vector<std::string>{chunk_line("s", "data: \xE4\xBD\xA0"),
                                      chunk_line("s", "\xE5\xA5\xBD\n\n"), done_line("s")}));
}

TEST_F(RelayStreamTest, ReadFailureAfterChunksEndsWithErrorThenDone) {
  loopback_server server([](const test::received_request &, test::loopback_connection &connection) {
    connection.send(http_head(200, chunked) + http_chunk("data: 1\n\n"));
    connection.reset();
  });
  const auto lines = run_stream(server);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], chunk_line("r1", "data: 1\n\n"));
  EXPECT_TRUE(
      lines[1].starts_with(R"(llm_stream_error {"requestId":"r1","message":"read stream failed: )"))
      << lines[1];
  EXPECT_EQ(lines[2], done_line("r1"));
}

TEST_F(RelayStreamTest, UnreachableUpstreamIsARequestFailure) {
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN",
                                "http://127.0.0.1:" + std::to_string(test::unused_port()));
  const auto answer =
      test::call_command("start_proxy_llm_stream", stream_args(""), m_events.services());
  ASSERT_TRUE(answer.ok) << answer.message;
  ASSERT_TRUE(m_events.wait_for_done(1));
  const auto events = m_events.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].name, "llm_stream_error");
  EXPECT_EQ(events[0].payload["requestId"], "");
  EXPECT_TRUE(events[0].payload["message"].get<std::string>().starts_with("request failed: "));
  EXPECT_EQ(lines_of(events)[1], done_line(""));
}

TEST_F(RelayStreamTest, AnswersNullBeforeTheUpstreamAnswers) {
  test::gate release;
  loopback_server server(
      [&](const test::received_request &, test::loopback_connection &connection) {
        release.wait();
        connection.send(http_response(200, {}, "x"));
      });
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin());
  test::reply_capture capture;
  command_call call = test::make_call("start_proxy_llm_stream", stream_args("n"), capture);
  ASSERT_TRUE(invoke_handler(call, m_events.services()));
  EXPECT_TRUE(capture.answered()); // answered inside the handler, before any network work
  EXPECT_TRUE(capture.wait().value.is_null());
  release.open();
  ASSERT_TRUE(m_events.wait_for_done(1));
  EXPECT_EQ(lines_of(m_events.events()),
            (std::vector<std::string>{chunk_line("n", "x"), done_line("n")}));
}

TEST_F(RelayStreamTest, InterleavedStreamsEachEndWithTheirOwnDone) {
  test::gate a_second;
  test::gate b_second;
  loopback_server server(
      [&](const test::received_request &request, test::loopback_connection &connection) {
        const bool is_a = request.body == "A";
        connection.send(http_head(200, chunked) + http_chunk(is_a ? "a1" : "b1"));
        (is_a ? a_second : b_second).wait();
        connection.send(http_chunk(is_a ? "a2" : "b2") + http_chunk(""));
      });
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin());
  for (const char *id : {"A", "B"}) {
    json args = {{"requestId", id},
                 {"payload", test::llm_args(chat_path, json::object(), id)["payload"]}};
    ASSERT_TRUE(test::call_command("start_proxy_llm_stream", args, m_events.services()).ok);
  }
  ASSERT_TRUE(m_events.wait_for([](const auto &events) { return events.size() == 2; }));
  a_second.open();
  ASSERT_TRUE(m_events.wait_for_done(1));
  b_second.open();
  ASSERT_TRUE(m_events.wait_for_done(2));
  EXPECT_EQ(
      lines_of(m_events.events_of("A")),
      (std::vector<std::string>{chunk_line("A", "a1"), chunk_line("A", "a2"), done_line("A")}));
  EXPECT_EQ(
      lines_of(m_events.events_of("B")),
      (std::vector<std::string>{chunk_line("B", "b1"), chunk_line("B", "b2"), done_line("B")}));
  // A finished while B was still open: the two streams' events interleave.
  EXPECT_EQ(m_events.events().back().payload["requestId"], "B");
}

// A page that falls behind holds the stream back (its upstream waits) instead of letting the
// events pile up in the host; once it catches up the stream goes on, losing nothing.
TEST_F(RelayStreamTest, WaitsWhileTooMuchIsOnItsWayToThePage) {
  constexpr std::size_t limit = 256 * 1024;
  std::string body;
  for (int line = 0; body.size() < 8 * 1024 * 1024; ++line)
    body += "data: " + std::to_string(line) + " \xE5\xAD\x97\n\n";
  loopback_server server(
      [&](const test::received_request &, test::loopback_connection &connection) {
        connection.send(http_head(200, chunked));
        for (std::size_t at = 0; at < body.size(); at += 65536)
          connection.send(http_chunk(std::string_view(body).substr(at, 65536)));
        connection.send(http_chunk(""));
      });
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin());
  auto backlog = std::make_shared<delivery_backlog>(limit, &relays_resume_paused);
  std::atomic<std::size_t> most{0};
  const host_services counted = m_events.services(backlog);
  const host_services services{[&, emit = counted.emit](std::string event, json payload) {
                                 emit(std::move(event), std::move(payload));
                                 most = std::max(most.load(), backlog->bytes());
                               },
                               backlog};
  ASSERT_TRUE(test::call_command("start_proxy_llm_stream", stream_args("slow"), services).ok);
  // The page runs its events only once the host holds more than the limit for it.
  int catch_ups = 0;
  for (;;) {
    bool done = false;
    ASSERT_TRUE(m_events.wait_for([&](const auto &events) {
      done = !events.empty() && events.back().name == "llm_stream_done";
      return done || backlog->bytes() > limit;
    }));
    if (done)
      break;
    ++catch_ups;
    backlog->remove(backlog->bytes());
  }
  std::string joined;
  for (const auto &event : m_events.events_of("slow"))
    joined += event.payload.value("chunk", "");
  EXPECT_EQ(joined, body);
  EXPECT_GT(catch_ups, 10);
  // At most one more piece (the client hands over at most 16 KiB) than the limit.
  EXPECT_LE(most.load(), limit + 32 * 1024);
}

TEST_F(RelayStreamTest, BuildFailureArrivesAsEventsAfterTheNullAnswer) {
  const test::scoped_env proxy("HTTP_PROXY", "gopher://user:secret@127.0.0.1:1");
  loopback_server server(test::answer_with(http_response(200, {}, "")));
  const auto lines = run_stream(server);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       error_line("r1", "build client failed: invalid proxy address in HTTP_PROXY"),
                       done_line("r1")}));
  EXPECT_EQ(server.request_count(), 0U);
}

} // namespace
} // namespace orvanta
