/*
 * Maps each hook to its environment variable and answers that variable's value, but only in a
 * build compiled with ORVANTA_TEST_HOOKS nonzero and only after enable() has run. In any other
 * case, every read answers null and enable() does nothing.
 */
#include "lib/test_hooks.h"

#include <atomic>
#include <cstdlib>

// Compiled twice: with ORVANTA_TEST_HOOKS=1 into the test build, without into the users'.
#ifndef ORVANTA_TEST_HOOKS
#define ORVANTA_TEST_HOOKS 0
#endif

namespace orvanta::test_hooks {

namespace {

#if ORVANTA_TEST_HOOKS
// Starts false, so no hook is read before enable().
std::atomic<bool> enabled{false};

const char *variable(hook which) {
  switch (which) {
  case hook::relay_stall_seconds:
    return "ORVANTA_TEST_RELAY_STALL_SECONDS";
  case hook::upload_idle_ms:
    return "ORVANTA_TEST_UPLOAD_IDLE_MS";
  case hook::page_script:
    return "ORVANTA_TEST_PAGE_SCRIPT";
  case hook::crash_window_ms:
    return "ORVANTA_TEST_CRASH_WINDOW_MS";
  case hook::tls_certificate:
    return "ORVANTA_TEST_TLS_CERT";
  case hook::tls_hosts:
    return "ORVANTA_TEST_TLS_HOSTS";
  }
  return nullptr;
}
#endif

} // namespace

bool built_in() { return ORVANTA_TEST_HOOKS != 0; }

void enable() {
#if ORVANTA_TEST_HOOKS
  enabled = true;
#endif
}

const char *read([[maybe_unused]] hook which) {
#if ORVANTA_TEST_HOOKS
  // Each call reads the environment again, so a variable set or changed later is seen.
  return enabled ? std::getenv(variable(which)) : nullptr;
#else
  return nullptr;
#endif
}

} // namespace orvanta::test_hooks
