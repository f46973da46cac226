#pragma once

#include "lib/config.h"
#include "lib/result.h"

#include <string>

namespace orvanta {

struct launch_options {
  std::string data_dir; // the web view's persistent profile
  bool automation = false;
};

// Parses the command line: `--data-dir DIR`, `--automation` (refused but in the test build);
// anything else is left alone.
result<launch_options> parse_launch_options(int argc, char **argv);

// The window and its event loop, provided by the platform layer. Returns when the window closes.
result<unit> run_application(const app_context &ctx, const launch_options &options);

} // namespace orvanta
