/*
 * Checks command dispatch, argument reading and the one-shot reply. make_call builds each call
 * with a reply whose callback stores the outcome in a captured sink, so a test can see whether and
 * how the call was answered. Names are matched only exactly. read_arg gives missing keys and
 * reader failures one message format. A call_reply answers at most once and rejects if it is
 * destroyed unanswered.
 */
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvanta {
namespace {

struct captured {
  std::optional<result<json>> outcome;
};

// The callback captures sink by reference, so sink must outlive the reply and every copy of the
// call.
command_call make_call(std::string name, json args, captured &sink) {
  auto reply =
      std::make_shared<call_reply>([&sink](result<json> r) { sink.outcome = std::move(r); });
  return command_call{std::move(name), std::move(args), std::move(reply)};
}

// Names with stray spaces, changed case, an extra letter, another command, the empty name and a
// plugin command are all refused. The sink is checked while call still holds the reply, because
// dropping an unanswered reply rejects it.
TEST(CommandTableTest, MatchesNamesExactly) {
  const host_services host{[](std::string, json) {}};
  for (const char *name : {"Proxy_llm", "proxy_llm ", " proxy_llm", "proxy_llmx", "PROXY_LLM",
                           "proxy_volc", "", "plugin:fs|read_file"}) {
    captured sink;
    auto call = make_call(name, json::object(), sink);
    EXPECT_FALSE(invoke_handler(call, host)) << name;
    EXPECT_FALSE(sink.outcome.has_value()) << name;
  }
}

TEST(CommandTableTest, HandlesEachOwnCommand) {
  const host_services host{[](std::string, json) {}};
  // Only that each name is claimed is checked; the outcome may come later.
  for (const char *name : {"proxy_volc_asr", "proxy_llm", "start_proxy_llm_stream"}) {
    captured sink;
    auto call = make_call(name, json::object(), sink);
    EXPECT_TRUE(invoke_handler(call, host)) << name;
  }
}

TEST(CommandTableTest, NotFoundTextCarriesTheName) {
  EXPECT_EQ(command_not_found("Proxy_llm"), "Command Proxy_llm not found");
  // The name is inserted verbatim, so its trailing space shows up as a double space.
  EXPECT_EQ(command_not_found("proxy_llm "), "Command proxy_llm  not found");
}

TEST(CommandArgsTest, MissingKeyText) {
  captured sink;
  const auto call = make_call("proxy_llm", json::object(), sink);
  auto value = read_arg<std::string>(
      call, "payload", [](const json &v) -> result<std::string> { return v.get<std::string>(); });
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.message(), "invalid args `payload` for command `proxy_llm`: command proxy_llm "
                             "missing required key payload");
}

TEST(CommandArgsTest, ReaderReasonIsWrapped) {
  captured sink;
  const auto call = make_call("proxy_llm", json{{"payload", 3}}, sink);
  auto value = read_arg<std::string>(call, "payload", [](const json &) -> result<std::string> {
    // The reader's own failure text is appended after the same prefix that a missing key gets.
    return fail("missing field `apiUrl`");
  });
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.message(),
            "invalid args `payload` for command `proxy_llm`: missing field `apiUrl`");
}

// The first answer wins: a reject after a resolve leaves the ok result. A reply destroyed without
// an answer still calls back, with a failure.
TEST(CallReplyTest, AnswersOnceAndRejectsWhenDropped) {
  captured first;
  {
    auto reply =
        std::make_shared<call_reply>([&first](result<json> r) { first.outcome = std::move(r); });
    reply->resolve(json(1));
    reply->reject("late");
  }
  ASSERT_TRUE(first.outcome.has_value());
  EXPECT_TRUE(first.outcome->ok());

  captured dropped;
  {
    auto reply = std::make_shared<call_reply>(
        [&dropped](result<json> r) { dropped.outcome = std::move(r); });
  }
  ASSERT_TRUE(dropped.outcome.has_value());
  EXPECT_FALSE(dropped.outcome->ok());
}

} // namespace
} // namespace orvanta
