#include "lib/http_runtime.h"
#include "lib/upstream.h"

#include "support/case_name.h"
#include "support/relay_calls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace orvanta {
namespace {

using test::http_response;
using test::loopback_server;
using test::PrintTo;

// Answers its reply with the status, or rejects with the failure; dropped, the reply rejects.
class reply_listener final : public upstream_listener {
public:
  explicit reply_listener(std::shared_ptr<call_reply> reply) : m_reply(std::move(reply)) {}
  body_action on_piece(const response_head &, std::string_view) override {
    return body_action::take;
  }
  void on_end(const response_head &head, const upstream_end &end) override {
    if (end.what == upstream_end::kind::complete)
      m_reply->resolve(head.status());
    else
      m_reply->reject(end.cause);
  }

private:
  std::shared_ptr<call_reply> m_reply;
};

std::unique_ptr<http_transfer> transfer_to(const loopback_server &server,
                                           test::reply_capture &capture, std::string body = "",
                                           long stall_seconds = 0) {
  upstream_request request{server.origin() + "/x", {}, std::move(body), {}, {}, stall_seconds};
  auto transfer = make_upstream_transfer(std::move(request),
                                         std::make_unique<reply_listener>(capture.take_reply()));
  EXPECT_TRUE(transfer) << transfer.message();
  return std::move(*transfer);
}

// A server whose answers wait until `count` requests are in flight at once.
struct holding_server {
  explicit holding_server(std::size_t count)
      : server(
            [this, count](const test::received_request &, test::loopback_connection &connection) {
              if (++arrived == count)
                all_in.open();
              all_in.wait();
              connection.send(http_response(200, {}, ""));
            }) {}
  std::atomic<std::size_t> arrived{0};
  test::gate all_in;
  loopback_server server;
};

TEST(RelayRuntimeTest, RunsEveryTransferAtOnceOnOneThread) {
  constexpr std::size_t count = 64;
  holding_server upstream(count);
  http_runtime runtime;
  std::vector<test::reply_capture> captures(count);
  for (auto &capture : captures)
    runtime.submit(transfer_to(upstream.server, capture));
  // Each answer needs all 64 requests to be in flight together: a queue or a limit would hang.
  for (auto &capture : captures) {
    const auto outcome = capture.wait();
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.value, 200);
  }
}

TEST(RelayRuntimeTest, ShutdownDropsRunningTransfersSoTheirRepliesReject) {
  test::gate never_before_shutdown;
  std::atomic<bool> arrived{false};
  loopback_server server(
      [&](const test::received_request &, test::loopback_connection &connection) {
        arrived = true;
        never_before_shutdown.wait();
        connection.send(http_response(200, {}, ""));
      });
  test::reply_capture running;
  {
    http_runtime runtime;
    runtime.submit(transfer_to(server, running));
    while (!arrived)
      std::this_thread::yield();
    runtime.shutdown();
    const auto outcome = running.wait();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "call dropped before it was answered");

    test::reply_capture late;
    runtime.submit(transfer_to(server, late));
    EXPECT_TRUE(late.answered());
    EXPECT_FALSE(late.wait().ok);
  }
  never_before_shutdown.open();
}

TEST(RelayRuntimeTest, EndRunningDropsTheCallsBeforeItAndRunsThoseAfter) {
  test::gate never_before_end;
  std::atomic<std::size_t> arrived{0};
  loopback_server held([&](const test::received_request &, test::loopback_connection &connection) {
    ++arrived;
    never_before_end.wait();
    connection.send(http_response(200, {}, ""));
  });
  loopback_server answering(test::answer_with(http_response(200, {}, "")));
  http_runtime runtime;
  runtime.end_running(); // nothing running yet: returns at once
  std::vector<test::reply_capture> running(3);
  for (auto &capture : running)
    runtime.submit(transfer_to(held, capture));
  while (arrived < running.size())
    std::this_thread::yield();
  runtime.end_running();
  // Gone by the time it returns: their replies have answered.
  for (auto &capture : running) {
    EXPECT_TRUE(capture.answered());
    EXPECT_EQ(capture.wait().message, "call dropped before it was answered");
  }
  test::reply_capture after;
  runtime.submit(transfer_to(answering, after));
  const auto outcome = after.wait();
  EXPECT_TRUE(outcome.ok) << outcome.message;
  never_before_end.open();
}

// The stall is the time since the last byte moved either way, not a rate: a byte now and then,
// sent or received, keeps a call alive however slowly it comes.
TEST(RelayStallClockTest, StallsOnlyWhenNoByteMovedForTheWholeStall) {
  using namespace std::chrono_literals;
  struct step {
    std::chrono::milliseconds at;
    std::uint64_t sent;
    std::uint64_t received;
    bool stalled;
  };
  struct {
    const char *name;
    std::vector<step> steps;
  } cases[] = {
      {"silent_from_the_start", {{2999ms, 0, 0, false}, {3000ms, 0, 0, true}}},
      {"a_byte_received_every_1500ms",
       {{1500ms, 0, 1, false},
        {3000ms, 0, 2, false},
        {4500ms, 0, 3, false},
        {6000ms, 0, 4, false},
        {8999ms, 0, 4, false},
        {9000ms, 0, 4, true}}},
      {"a_byte_sent_restarts_it_too",
       {{2500ms, 1, 0, false}, {5000ms, 1, 0, false}, {5500ms, 1, 0, true}}},
      {"counts_that_start_over_are_movement",
       {{1000ms, 10, 5, false},
        {3500ms, 0, 0, false},
        {6499ms, 0, 0, false},
        {6500ms, 0, 0, true}}},
  };
  for (const auto &c : cases) {
    const auto start = stall_clock::clock::time_point{};
    stall_clock clock(3, start);
    for (const auto &s : c.steps)
      EXPECT_EQ(clock.stalled(start + s.at, s.sent, s.received), s.stalled)
          << c.name << " at " << s.at.count() << " ms";
  }
}

TEST(RelayStallClockTest, RestartStartsTheStallOver) {
  using namespace std::chrono_literals;
  const auto start = stall_clock::clock::time_point{};
  stall_clock clock(3, start);
  clock.restart(start + 2s);
  EXPECT_FALSE(clock.stalled(start + 4s, 0, 0));
  EXPECT_TRUE(clock.stalled(start + 5s, 0, 0));
}

// How a call ends that an upstream holds up: silent, it ends after the stall; a stream that keeps
// coming goes on for longer than the stall; a header line past the client's limit is named.
TEST(RelayStallTest, EndsASilentCallButNeverOneThatKeepsArriving) {
  enum class upstream { silent, trickling, huge_header };
  struct {
    const char *name;
    upstream kind;
    bool ok;
    std::string message;
  } cases[] = {
      {"silent", upstream::silent, false, "the upstream took and sent nothing for 1 seconds"},
      {"trickling", upstream::trickling, true, ""},
      {"huge_header", upstream::huge_header, false, "the answer's header is too large"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::gate client_done;
    loopback_server server(
        [&](const test::received_request &, test::loopback_connection &connection) {
          switch (c.kind) {
          case upstream::silent:
            client_done.wait();
            return;
          case upstream::trickling:
            // A piece every 200 ms for about three stalls' time.
            connection.send(test::http_head(200, {{"Transfer-Encoding", "chunked"}}));
            for (int i = 0; i < 15; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              connection.send(test::http_chunk("data: more\n\n"));
            }
            connection.send(test::http_chunk(""));
            return;
          case upstream::huge_header:
            connection.send(test::http_response(200, {{"X-Large", std::string(200000, 'a')}}, ""));
            return;
          }
        });
    http_runtime runtime;
    test::reply_capture capture;
    runtime.submit(transfer_to(server, capture, "{}", 1));
    const auto outcome = capture.wait();
    client_done.open();
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.ok ? "" : outcome.message, c.message);
  }
}

struct proxy_case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env; // "{proxy}" stands for the proxy's address
  bool via_proxy;
};

class RelayProxyTest : public testing::TestWithParam<proxy_case> {};

TEST_P(RelayProxyTest, TakesProxiesFromTheEnvironmentInBothCases) {
  loopback_server upstream(test::answer_with(http_response(200, {}, "direct")));
  loopback_server proxy(test::answer_with(http_response(200, {}, "proxied")));
  const test::no_proxies clean;
  std::vector<std::unique_ptr<test::scoped_env>> env;
  for (const auto &[name, value] : GetParam().env)
    env.push_back(
        std::make_unique<test::scoped_env>(name, value == "{proxy}" ? proxy.origin() : value));
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN", upstream.origin());
  const auto outcome =
      test::call_command("proxy_llm", test::llm_args("/api/llm/chat/completions",
                                                     {{"Authorization", "Bearer k"}}, "b"));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.value["body"], GetParam().via_proxy ? "proxied" : "direct");
  if (GetParam().via_proxy) {
    const auto request = proxy.requests().at(0);
    EXPECT_EQ(request.target, upstream.origin() + "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer k");
    EXPECT_EQ(request.body, "b");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayProxyTest,
    testing::Values(
        proxy_case{"none", {}, false},
        proxy_case{"upper_http_proxy", {{"HTTP_PROXY", "{proxy}"}}, true},
        proxy_case{"lower_http_proxy", {{"http_proxy", "{proxy}"}}, true},
        proxy_case{"upper_all_proxy", {{"ALL_PROXY", "{proxy}"}}, true},
        proxy_case{"lower_all_proxy", {{"all_proxy", "{proxy}"}}, true},
        proxy_case{"https_proxy_not_for_http", {{"HTTPS_PROXY", "{proxy}"}}, false},
        proxy_case{"upper_no_proxy", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false},
        proxy_case{"lower_no_proxy", {{"ALL_PROXY", "{proxy}"}, {"no_proxy", "127.0.0.1"}}, false},
        proxy_case{
            "no_proxy_other_host", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "example.com"}}, true}),
    [](const auto &info) { return info.param.name; });

TEST(RelayProxyErrorTest, BadProxyFailsBuildingTheClientWithoutShowingIt) {
  loopback_server upstream(test::answer_with(http_response(200, {}, "")));
  const test::no_proxies clean;
  const test::scoped_env proxy("https_proxy", "gopher://user:secret@127.0.0.1:1");
  const test::scoped_env origin("ORVANTA_LLM_RESPONSES_ORIGIN",
                                "https://127.0.0.1:" + std::to_string(upstream.port()));
  const auto outcome =
      test::call_command("proxy_llm", test::llm_args("/api/llm/responses", json::object(), ""));
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "build client failed: invalid proxy address in https_proxy");
  EXPECT_EQ(upstream.request_count(), 0U);
}

TEST(RelayTlsTest, FailedHandshakeIsARequestFailure) {
  // The loopback server closes on a TLS hello; the client must report it, not pass it by.
  loopback_server upstream(test::answer_with(http_response(200, {}, "")));
  const test::no_proxies clean;
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN",
                                "https://127.0.0.1:" + std::to_string(upstream.port()));
  const auto outcome = test::call_command(
      "proxy_llm", test::llm_args("/api/llm/chat/completions", json::object(), ""));
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.message.starts_with("request failed: ")) << outcome.message;
}

// The TCP options of this process's socket whose local port is `port`, read while it is open.
struct keepalive_seen {
  int enabled = -1;
  int idle = -1;
  int interval = -1;
};

keepalive_seen keepalive_of_local_port(std::uint16_t port) {
  keepalive_seen seen;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port)
      continue;
    socklen_t size = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &seen.enabled, &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seen.idle, &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seen.interval, &size);
  }
  return seen;
}

// A peer that vanishes must end the call, while the relays set no time-out: the connection is
// probed once idle for a minute, then every 15 s.
TEST(RelayKeepAliveTest, RelaySocketsProbeAnIdlePeer) {
  keepalive_seen seen;
  loopback_server server(
      [&](const test::received_request &, test::loopback_connection &connection) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ::getpeername(connection.fd(), reinterpret_cast<sockaddr *>(&peer), &length);
        seen = keepalive_of_local_port(ntohs(peer.sin_port));
        connection.send(http_response(200, {}, ""));
      });
  const test::no_proxies clean;
  const test::scoped_env origin("ORVANTA_LLM_CHAT_ORIGIN", server.origin());
  const auto outcome = test::call_command(
      "proxy_llm", test::llm_args("/api/llm/chat/completions", json::object(), ""));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(seen.enabled, 1);
  EXPECT_EQ(seen.idle, 60);
  EXPECT_EQ(seen.interval, 15);
}

// Sets the loopback interface up or down: in a network namespace of the test's own, taking it
// down makes every peer on it vanish without a word, as a dead host or a cut cable does.
bool set_loopback(bool up) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up)
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  else
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  done = done && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return done;
}

// Probes the kernel sends before it gives a silent peer up (per network namespace).
int keepalive_probes() {
  {
    std::ofstream fewer("/proc/sys/net/ipv4/tcp_keepalive_probes");
    fewer << "2\n"; // quicker where the namespace lets us; the kernel's 9 works too
  }
  std::ifstream probes("/proc/sys/net/ipv4/tcp_keepalive_probes");
  int count = 9;
  probes >> count;
  return count;
}

// How the transfer ended, as the relays word it.
class ending_listener final : public upstream_listener {
public:
  explicit ending_listener(std::shared_ptr<call_reply> reply) : m_reply(std::move(reply)) {}
  body_action on_piece(const response_head &, std::string_view) override {
    return body_action::take;
  }
  void on_end(const response_head &head, const upstream_end &end) override {
    switch (end.what) {
    case upstream_end::kind::complete:
      return m_reply->resolve(head.status());
    case upstream_end::kind::request_failed:
      return m_reply->reject("request failed: " + end.cause);
    case upstream_end::kind::body_failed:
      return m_reply->reject("read body failed: " + end.cause);
    }
  }

private:
  std::shared_ptr<call_reply> m_reply;
};

struct vanish_case {
  std::string name;
  std::string sent; // what the peer sends before it goes quiet
  bool vanishes;    // the network goes away, or the peer only waits
  std::string prefix;
};

class RelayVanishedPeerTest : public testing::TestWithParam<vanish_case> {};

// Runs only in a network namespace of its own (the ctest entry RelayVanishedPeer makes one).
TEST_P(RelayVanishedPeerTest, EndsACallWhosePeerVanishedButNeverOneThatIsSlow) {
  if (std::getenv("ORVANTA_PRIVATE_NETNS") == nullptr)
    GTEST_SKIP() << "needs its own network namespace: run by the RelayVanishedPeer ctest entry";
  ASSERT_TRUE(set_loopback(true));
  const int probes = keepalive_probes();
  const keepalive_settings quick{1, 1};
  test::gate quiet;
  test::gate answer;
  loopback_server server(
      [&](const test::received_request &, test::loopback_connection &connection) {
        connection.send(GetParam().sent);
        quiet.open();
        answer.wait();
        connection.send(GetParam().sent.empty() ? http_response(200, {}, "late")
                                                : std::string("0\r\n\r\n"));
      });
  http_runtime runtime;
  test::reply_capture capture;
  auto transfer = make_upstream_transfer({server.origin() + "/x", {}, std::string(), {}, quick},
                                         std::make_unique<ending_listener>(capture.take_reply()));
  ASSERT_TRUE(transfer) << transfer.message();
  runtime.submit(std::move(*transfer));
  quiet.wait();
  if (GetParam().vanishes) {
    ASSERT_TRUE(set_loopback(false));
    const auto outcome = capture.wait();
    ASSERT_TRUE(set_loopback(true));
    answer.open();
    ASSERT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.message.starts_with(GetParam().prefix)) << outcome.message;
    return;
  }
  // A live peer answers every probe: well past the time a silent one is given up, it still may.
  std::this_thread::sleep_for(
      std::chrono::seconds(quick.idle_seconds + (probes + 2) * quick.interval_seconds));
  EXPECT_FALSE(capture.answered());
  answer.open();
  const auto outcome = capture.wait();
  ASSERT_TRUE(outcome.ok) << outcome.message;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayVanishedPeerTest,
    testing::Values(vanish_case{"before_the_head", "", true, "request failed: "},
                    vanish_case{
                        "inside_the_body",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n", true,
                        "read body failed: "},
                    vanish_case{"slow_but_alive", "", false, ""}),
    [](const auto &info) { return info.param.name; });

} // namespace
} // namespace orvanta
