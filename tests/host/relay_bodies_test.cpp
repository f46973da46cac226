/*
 * Exercises relay_body_store, which hands out tickets for bodies uploaded in pieces, and the
 * commands that send such a body upstream in place of an inline one. Pieces arrive through receive
 * as requests addressed by the ticket, and the one ending in "/last" closes the upload. After
 * that, take hands the joined body to a single caller and removes the ticket. The store tests
 * drive receive directly with a reader that yields the text in small reads. The command tests open
 * uploads through open_relay_body, fill them, and check what the loopback upstream receives and
 * that the store ends empty.
 */
#include "lib/relay.h"
#include "lib/relay_bodies.h"
#include "support/relay_calls.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvanta {
namespace {

using test::PrintTo;

using test::answer_with;
using test::call_command;
using test::http_response;
using test::llm_args;
using test::loopback_server;

// Page-side path of the chat route; the upstream receives it as /v1/chat/completions, as the
// redirect test below checks.
const std::string chat_path = "/api/llm/chat/completions";

// Reads `text` out in odd sizes, as a request body stream hands it over.
upload_reader reader_of(const std::string &text) {
  // The read position lives behind a shared pointer, so every copy of the returned reader advances
  // the same offset.
  auto at = std::make_shared<std::size_t>(0);
  // The reader holds a reference to `text`, so the string must stay alive for as long as the
  // reader is called.
  return [&text, at](char *out, std::size_t room) -> result<std::size_t> {
    // Each read gives at most 7777 bytes, and never more than `room` or what remains. A 20000-byte
    // text read with room 65536 yields 7777, 7777 and 4446, then 0 once it is used up.
    const std::size_t count = std::min({room, text.size() - *at, std::size_t{7777}});
    std::memcpy(out, text.data() + *at, count);
    *at += count;
    return count;
  };
}

// Sends one piece of an upload, `rest` being the ticket with "/last" appended or not; the method
// defaults to POST so tests can try others.
upload_answer post(relay_body_store &store, const std::string &rest, const std::string &text,
                   std::string_view method = "POST") {
  return store.receive(method, rest, reader_of(text));
}

// Text over several of the store's blocks, with multibyte characters across their edges.
std::string long_text(std::size_t bytes) {
  const std::string unit = "\xE5\x82\x85\xE9\x87\x8C\xE5\x8F\xB6 transform; ";
  std::string text;
  // Appends whole units, so the result is at least `bytes` long and runs past it by less than one
  // unit.
  while (text.size() < bytes)
    text += unit;
  return text;
}

struct upload_step {
  std::string method;
  std::string suffix; // after the ticket: "" or "/last"
};

// One refused request: the steps before it, whether take ran first, the request itself, and the
// status and text it must get.
struct refusal_case {
  std::string name;
  std::vector<upload_step> before; // requests that went through first
  bool taken_before;               // the body was taken by a call before the last request
  upload_step request;
  bool known_ticket; // false: a ticket that was never opened
  int status;
  std::string text;
};

class RelayBodyRefusalTest : public testing::TestWithParam<refusal_case> {};

// A refused request changes nothing it should not: a known upload still completes afterwards
// unless it was spent.
TEST_P(RelayBodyRefusalTest, RefusesTheRequestWithItsText) {
  relay_body_store store;
  // A known ticket comes from open; otherwise a 32-character string the store never issued.
  const std::string ticket = GetParam().known_ticket ? store.open() : std::string(32, 'f');
  for (const auto &step : GetParam().before)
    ASSERT_EQ(post(store, ticket + step.suffix, "piece", step.method).status, 200);
  if (GetParam().taken_before) {
    ASSERT_TRUE(store.take(ticket));
  }
  // The request under test sends the five-byte "again", which a refusal must not add; the size
  // check below would see five extra bytes.
  const auto answer =
      post(store, ticket + GetParam().request.suffix, "again", GetParam().request.method);
  EXPECT_EQ(answer.status, GetParam().status);
  EXPECT_EQ(answer.text, GetParam().text);
  // Only a method refusal leaves the upload open, so only then is it finished and measured:
  // put_after_a_piece expects 1 * 5 + 5 = 10 bytes, get expects 0 * 5 + 5 = 5.
  if (GetParam().status == 405) {
    ASSERT_EQ(post(store, ticket + "/last", "piece").status, 200);
    const auto body = store.take(ticket);
    ASSERT_TRUE(body) << body.message();
    EXPECT_EQ(body->size(), GetParam().before.size() * 5 + 5);
  }
}

// The 404 cases cover tickets never opened and ones already taken. The 405 cases cover any method
// but POST, with or without earlier pieces. The 409 cases cover any request after the last piece.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayBodyRefusalTest,
    testing::Values(
        refusal_case{"unknown_address", {}, false, {"POST", ""}, false, 404, "unknown relay body"},
        refusal_case{
            "unknown_last", {}, false, {"POST", "/last"}, false, 404, "unknown relay body"},
        refusal_case{
            "get", {}, false, {"GET", ""}, true, 405, "a relay body is uploaded with POST"},
        refusal_case{"put_after_a_piece",
                     {{"POST", ""}},
                     false,
                     {"PUT", "/last"},
                     true,
                     405,
                     "a relay body is uploaded with POST"},
        refusal_case{"a_piece_after_the_last",
                     {{"POST", "/last"}},
                     false,
                     {"POST", ""},
                     true,
                     409,
                     "relay body already uploaded"},
        refusal_case{"the_last_twice",
                     {{"POST", "/last"}},
                     false,
                     {"POST", "/last"},
                     true,
                     409,
                     "relay body already uploaded"},
        refusal_case{"after_a_call_took_it",
                     {{"POST", "/last"}},
                     true,
                     {"POST", "/last"},
                     true,
                     404,
                     "unknown relay body"}),
    [](const auto &info) { return info.param.name; });

// The body joins the pieces in arrival order, an empty piece included, and can be read whole or
// from any offset.
TEST(RelayBodyStoreTest, KeepsThePiecesInOrderAndServesOneCall) {
  relay_body_store store;
  const std::string ticket = store.open();
  // Each open issues a new ticket; this second one is never used and stays open to the end.
  EXPECT_NE(store.open(), ticket);
  // The extra 11 bytes keep the first piece's length off any power-of-two size.
  const std::string first = long_text(3 * 1024 * 1024 + 11);
  const std::string second = long_text(1024 * 1024);
  ASSERT_EQ(post(store, ticket, first).status, 200);
  // An empty piece that is not the last is accepted and adds nothing.
  ASSERT_EQ(post(store, ticket, "").status, 200);
  ASSERT_EQ(post(store, ticket + "/last", second).status, 200);
  auto body = store.take(ticket);
  ASSERT_TRUE(body) << body.message();
  std::string joined;
  for (const auto &piece : body->pieces())
    joined += piece;
  EXPECT_EQ(joined, first + second);
  EXPECT_EQ(body->size(), joined.size());
  std::string copied(joined.size(), '\0');
  // copy returns the bytes it wrote, and the loop advances by that count in windows of at most
  // 65536 bytes.
  for (std::size_t at = 0; at < copied.size();)
    at += body->copy(at, copied.data() + at, 65536);
  EXPECT_EQ(copied, joined);
  // Copying from the end yields 0 bytes.
  EXPECT_EQ(body->copy(joined.size(), copied.data(), 1), 0U);
  // The first take removed the ticket, so a second take reports it as unknown.
  const auto again = store.take(ticket);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), "unknown relay body");
  EXPECT_EQ(store.open_count(), 1U); // the second ticket, still open
}

// A take before "/last" fails and also removes the upload, so the late last piece finds no ticket.
TEST(RelayBodyStoreTest, AnUnfinishedUploadIsRefusedAndDropped) {
  relay_body_store store;
  const std::string ticket = store.open();
  ASSERT_EQ(post(store, ticket, "half").status, 200);
  const auto early = store.take(ticket);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.message(), "relay body not complete");
  EXPECT_EQ(post(store, ticket + "/last", "rest").status, 404);
  EXPECT_EQ(store.open_count(), 0U);
}

TEST(RelayBodyStoreTest, AFailedReadEndsTheUpload) {
  relay_body_store store;
  const std::string ticket = store.open();
  // The reader fails at its first read, as a broken connection would.
  const auto answer = store.receive("POST", ticket + "/last", [](char *, std::size_t) {
    return result<std::size_t>(fail("Connection reset"));
  });
  // The failure becomes a 500 whose text carries the reader's message, and the upload is
  // discarded.
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.text, "relay body upload failed: Connection reset");
  EXPECT_EQ(store.open_count(), 0U);
}

// Fixture whose host services hold a shared store, so the commands and the test see the same
// uploads.
class RelayUploadTest : public testing::Test {
protected:
  test::no_proxies m_no_proxies;
  std::shared_ptr<relay_body_store> m_store = std::make_shared<relay_body_store>();
  // The first member ignores every event; the third is the store that commands take uploads from.
  host_services m_host{[](std::string, json) {}, nullptr, m_store};

  // Opens an upload through the command, as the page does, and fills it with `body`.
  std::string uploaded(const std::string &body) {
    // The command answers with the ticket as `id` and the upload's `url`, which must be
    // relay_body_prefix followed by the id.
    const auto opened = call_command("open_relay_body", json::object(), m_host);
    EXPECT_TRUE(opened.ok) << opened.message;
    const std::string id = opened.value["id"];
    EXPECT_EQ(opened.value["url"], std::string(relay_body_prefix) + id);
    // The body goes in two pieces, the second closing the upload; "body" becomes "bo" and then
    // "dy".
    const std::size_t half = body.size() / 2;
    EXPECT_EQ(post(*m_store, id, body.substr(0, half)).status, 200);
    EXPECT_EQ(post(*m_store, id + "/last", body.substr(half)).status, 200);
    return id;
  }

  // Puts the upload's id under `bodyUpload` and leaves the rest of the arguments as built.
  static json with_upload(json args, const std::string &id) {
    args["bodyUpload"] = id;
    return args;
  }
};

// Points ORVANTA_LLM_CHAT_ORIGIN at the loopback server for as long as the object lives.
struct chat_upstream {
  explicit chat_upstream(const loopback_server &server)
      : origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin()) {}
  test::scoped_env origin;
};

// An uploaded body reaches the upstream byte for byte, behind the same head an inline one gets.
TEST_F(RelayUploadTest, SendsTheUploadedBodyAsTheMessageWouldHave) {
  loopback_server server(answer_with(http_response(200, {}, "ok")));
  const chat_upstream upstream(server);
  const std::string body = long_text(5 * 1024 * 1024 + 3);
  const json headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  // The same request goes out twice: once with the body inline, and once with an empty inline body
  // plus the upload's id. Both answers must match.
  const auto inline_call = call_command("proxy_llm", llm_args(chat_path, headers, body), m_host);
  ASSERT_TRUE(inline_call.ok) << inline_call.message;
  const auto upload_call = call_command(
      "proxy_llm", with_upload(llm_args(chat_path, headers, ""), uploaded(body)), m_host);
  ASSERT_TRUE(upload_call.ok) << upload_call.message;
  EXPECT_EQ(upload_call.value, inline_call.value);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].body, body);
  // Comparing the raw requests covers the head too, content-length included, not just the body.
  EXPECT_EQ(requests[1].raw, requests[0].raw); // head and body alike
  // The call took the upload, so nothing is left open in the store.
  EXPECT_EQ(m_store->open_count(), 0U);
}

// A redirect that keeps the POST sends the whole body again from its start.
TEST_F(RelayUploadTest, AKeptRedirectSendsTheBodyAgain) {
  loopback_server server(
      [](const test::received_request &request, test::loopback_connection &connection) {
        // Only the first request is redirected; a 307 keeps the method and the body.
        if (request.target == "/v1/chat/completions")
          connection.send(http_response(307, {{"Location", "/next"}}, "moved"));
        else
          connection.send(http_response(200, {}, "arrived"));
      });
  const chat_upstream upstream(server);
  const std::string body = long_text(2 * 1024 * 1024 + 5);
  const auto outcome = call_command(
      "proxy_llm", with_upload(llm_args(chat_path, json::object(), ""), uploaded(body)), m_host);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].target, "/next");
  // Both the original and the followed request carry the full body, so one call can send an
  // uploaded body more than once.
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].body, body);
}

TEST_F(RelayUploadTest, TheStreamSendsAnUploadedBody) {
  loopback_server server(answer_with(http_response(200, {}, "data: x\n\n")));
  const chat_upstream upstream(server);
  const std::string body = long_text(3 * 1024 * 1024);
  test::event_log log;
  // The stream reports through the log's services, so the fixture's store is added to them.
  host_services host = log.services();
  host.bodies = m_store;
  const auto id = uploaded(body);
  const auto outcome =
      call_command("start_proxy_llm_stream",
                   with_upload({{"requestId", "r1"},
                                {"payload", llm_args(chat_path, json::object(), "")["payload"]}},
                               id),
                   host);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // The stream goes on after the command returns, so the test waits for one finished stream before
  // looking at the server.
  ASSERT_TRUE(log.wait_for_done(1));
  ASSERT_EQ(server.request_count(), 1U);
  EXPECT_EQ(server.requests().front().body, body);
  const auto events = log.events_of("r1");
  // The call yields two events for r1, and the first carries the single chunk the upstream sent.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].payload["chunk"], "data: x\n\n");
}

// One refused use of `bodyUpload`: the command, the state the upload is in, and the reason the
// message must end with.
struct call_refusal {
  std::string name;
  std::string command;
  std::string state; // "unknown", "taken", "unfinished", "with_body", "not_text"
  std::string reason;
};

class RelayUploadRefusalTest : public RelayUploadTest,
                               public testing::WithParamInterface<call_refusal> {};

// Refused before anything is sent; the upload is spent either way.
TEST_P(RelayUploadRefusalTest, RefusesTheCall) {
  loopback_server server(answer_with(http_response(200, {}, "ok")));
  const chat_upstream upstream(server);
  const test::scoped_env asr("ORVANTA_ASR_ORIGIN", server.origin());
  const std::string &state = GetParam().state;
  // Stays the number 7 for not_text, which is not a string at all.
  json id = 7;
  if (state == "unknown")
    id = std::string(32, 'a');
  // These states start from a complete upload of "body".
  if (state == "taken" || state == "with_body")
    id = uploaded("body");
  if (state == "taken") {
    ASSERT_TRUE(m_store->take(id.get<std::string>()));
  }
  if (state == "unfinished") {
    // Opened and given one piece, but never closed with "/last".
    id = m_store->open();
    ASSERT_EQ(post(*m_store, id, "half").status, 200);
  }
  // Only with_body also gives an inline body, which must be refused together with an upload.
  const std::string body = GetParam().state == "with_body" ? "inline" : "";
  json args = GetParam().command == "proxy_volc_asr"
                  ? test::asr_args("submit", json::object(), body)
                  : llm_args(chat_path, json::object(), body);
  // The stream command takes the payload under `payload`, next to a `requestId`.
  if (GetParam().command == "start_proxy_llm_stream")
    args = {{"requestId", "r1"}, {"payload", args["payload"]}};
  args["bodyUpload"] = id;
  const auto outcome = call_command(GetParam().command, args, m_host);
  ASSERT_FALSE(outcome.ok);
  // The message names the argument and the command, then gives the reason.
  EXPECT_EQ(outcome.message, "invalid args `bodyUpload` for command `" + GetParam().command +
                                 "`: " + GetParam().reason);
  // Each refusal comes before any upstream request, the speech route's included.
  EXPECT_EQ(server.request_count(), 0U);
  // Apart from not_text, nothing may remain in the store afterwards: even the unfinished upload
  // and the one paired with an inline body are removed by the refused call.
  if (GetParam().state != "not_text") {
    EXPECT_EQ(m_store->open_count(), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayUploadRefusalTest,
    testing::Values(
        call_refusal{"unknown", "proxy_llm", "unknown", "unknown relay body"},
        call_refusal{"used_twice", "proxy_llm", "taken", "unknown relay body"},
        call_refusal{"unfinished", "proxy_llm", "unfinished", "relay body not complete"},
        call_refusal{"with_a_body", "proxy_llm", "with_body", "the payload has a body as well"},
        call_refusal{"not_text", "proxy_llm", "not_text", "expected the id of an upload"},
        call_refusal{"speech_used_twice", "proxy_volc_asr", "taken", "unknown relay body"},
        call_refusal{"stream_used_twice", "start_proxy_llm_stream", "taken", "unknown relay body"}),
    [](const auto &info) { return info.param.name; });

// Host services built from just an event callback carry no store, so opening an upload is refused.
TEST(RelayUploadUnavailableTest, OpeningWithoutAStoreIsRefused) {
  const auto outcome =
      call_command("open_relay_body", json::object(), host_services{[](std::string, json) {}});
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "relay body uploads are not available");
}

} // namespace
} // namespace orvanta
