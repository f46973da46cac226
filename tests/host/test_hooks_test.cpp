/*
 * Checks, for each test hook, that its variable is read only after enable() and only by a build
 * that links the test hooks. The users' build must report no built-in hooks and read nothing, even
 * when enabled. Each case sets the variable, checks it before and after enable, then unsets it.
 */
#include "lib/test_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

// Built twice: into the host units with the users' hooks (none), and on its own with the test
// build's (ORVANTA_TEST_HOOKS_LINKED), so each side is checked against what it links.
#ifndef ORVANTA_TEST_HOOKS_LINKED
#define ORVANTA_TEST_HOOKS_LINKED 0
#endif

namespace orvanta::test_hooks {
namespace {

struct hook_case {
  hook which;
  const char *variable;
  const char *value;
};

const hook_case every_hook[] = {
    {hook::relay_stall_seconds, "ORVANTA_TEST_RELAY_STALL_SECONDS", "2"},
    {hook::upload_idle_ms, "ORVANTA_TEST_UPLOAD_IDLE_MS", "1500"},
    {hook::page_script, "ORVANTA_TEST_PAGE_SCRIPT", "/tmp/watch.js"},
    {hook::crash_window_ms, "ORVANTA_TEST_CRASH_WINDOW_MS", "600000"},
    {hook::tls_certificate, "ORVANTA_TEST_TLS_CERT", "/tmp/server.pem"},
    {hook::tls_hosts, "ORVANTA_TEST_TLS_HOSTS", "localhost,127.0.0.1"},
};

// Lets gtest name a failing case by its variable instead of dumping the struct's bytes.
void PrintTo(const hook_case &c, std::ostream *out) { *out << c.variable; }

class TestHooksTest : public ::testing::TestWithParam<hook_case> {};

TEST_P(TestHooksTest, AreReadOnlyByTheTestBuildOnceEnabled) {
  const auto &c = GetParam();
  ASSERT_EQ(::setenv(c.variable, c.value, 1), 0);
  EXPECT_EQ(read(c.which), nullptr) << "no hook is read before --automation turns them on";
  enable();
  if (ORVANTA_TEST_HOOKS_LINKED) {
    EXPECT_TRUE(built_in());
    ASSERT_NE(read(c.which), nullptr) << c.variable;
    EXPECT_STREQ(read(c.which), c.value);
  } else {
    EXPECT_FALSE(built_in()) << "the users' build accepts no --automation";
    EXPECT_EQ(read(c.which), nullptr) << c.variable << " reaches the users' build";
  }
  ::unsetenv(c.variable);
  // This runs after enable, so an unset variable yields null even with the hooks on.
  EXPECT_EQ(read(c.which), nullptr) << "an unset hook reads as none";
}

// Skips the 13 characters of ORVANTA_TEST_, so cases get names such as RELAY_STALL_SECONDS.
INSTANTIATE_TEST_SUITE_P(EveryHook, TestHooksTest, ::testing::ValuesIn(every_hook),
                         [](const auto &info) { return std::string(info.param.variable + 13); });

} // namespace
} // namespace orvanta::test_hooks
