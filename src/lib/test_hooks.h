#pragma once

namespace orvanta::test_hooks {

// Settings that let the end-to-end tests shorten a bound or watch the page. Only the test build
// of the host (orvanta-automation) has them; the program users run has none, so nothing in a
// user's environment or command line can reach them.
enum class hook {
  relay_stall_seconds, // a stalled relay call ends after this many seconds
  upload_idle_ms,      // an idle upload or read ticket expires after this many milliseconds
  page_script,         // a script file added to every load of the top frame
  crash_window_ms,     // how close two web-process ends must be to count as "again"
  tls_certificate,     // an extra trusted certificate (a PEM file) ...
  tls_hosts,           // ... for these comma-separated hosts only
};

// Whether this build has the hooks (and so accepts --automation).
[[nodiscard]] bool built_in();

// Turns the hooks on: the test build under --automation. Does nothing in the users' build.
void enable();

// The hook's value from the environment; null unless this is the test build started with
// --automation and the variable is set.
[[nodiscard]] const char *read(hook which);

} // namespace orvanta::test_hooks
