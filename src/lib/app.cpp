/*
 * Starts the application. HTTP is initialised first, then the command line becomes launch options,
 * the generated configuration context is built on a thread with an 8 MiB stack, and the
 * application runs with both. A failure at any step prints one line to stderr and ends the process
 * with status 101.
 */
#include "lib/app.h"

#include "lib/assets.h"
#include "lib/config.h"
#include "lib/http_runtime.h"
#include "lib/platform.h"
#include "lib/relay.h"
#include "lib/test_hooks.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace orvanta {

namespace {

constexpr std::size_t config_thread_stack = std::size_t{8} * 1024 * 1024;
constexpr int fatal_exit = 101;

// std::_Exit skips destructors, atexit handlers and stream flushing, so stderr is flushed by hand
// first.
[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(fatal_exit);
}

struct config_job {
  const embedded_asset_table *assets;
  std::optional<result<app_context>> outcome;
};

// Catches every exception so none leaves the thread's entry point. An exception leaves outcome
// empty, which the caller reports as a failure with no message.
void *create_generated_context(void *arg) {
  auto *job = static_cast<config_job *>(arg);
  try {
    job->outcome.emplace(generated_context(*job->assets));
  } catch (...) {
    job->outcome.reset();
  }
  return nullptr;
}

// The thread is joined at once, so the caller blocks just as it would on a direct call; the thread
// only supplies the larger stack.
app_context build_context_on_config_thread(const embedded_asset_table &assets) {
  config_job job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, config_thread_stack);
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attr, &create_generated_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "generated-ctx");
  pthread_join(thread, nullptr);
  // Two failures are told apart here: an empty outcome means the build threw, while a failed
  // result adds its own message after a colon.
  if (!job.outcome || !*job.outcome)
    die(std::string("the generated configuration failed during its creation") +
        (job.outcome ? ": " + job.outcome->message() : ""));
  return std::move(**job.outcome);
}

} // namespace

int run(int argc, char **argv) {
  http_global_init(); // before GTK and WebKit start threads of their own
  auto options = parse_launch_options(argc, argv);
  if (!options)
    die("error while running the application: " + options.message());
  if (options->automation)
    test_hooks::enable();
  const app_context ctx = build_context_on_config_thread(embedded_assets());
  auto ran = run_application(ctx, *options);
  if (!ran)
    die("error while running the application: " + ran.message());
  return 0;
}

// Unknown arguments are ignored, and a later --data-dir replaces an earlier one. An empty
// XDG_DATA_HOME counts as unset: with it unset and HOME=/home/u, the folder is
// /home/u/.local/share/orvanta.
result<launch_options> parse_launch_options(int argc, char **argv) {
  launch_options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--automation") {
      // Only the test build is driven; the users' build has no test hooks to open.
      if (!test_hooks::built_in())
        return fail("--automation is accepted by the test build only (orvanta-automation)");
      options.automation = true;
    } else if (arg == "--data-dir") {
      if (i + 1 >= argc)
        return fail("--data-dir needs a folder");
      options.data_dir = argv[++i];
    } else if (arg.starts_with("--data-dir=")) {
      // 11 is the length of "--data-dir=". An empty value after the "=" leaves data_dir empty, so
      // the environment default applies.
      options.data_dir = arg.substr(11);
    }
  }
  if (options.data_dir.empty()) {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    if (xdg && *xdg)
      options.data_dir = std::string(xdg) + "/orvanta";
    else if (home && *home)
      options.data_dir = std::string(home) + "/.local/share/orvanta";
    else
      return fail("no data folder: set HOME, XDG_DATA_HOME or --data-dir");
  }
  return options;
}

} // namespace orvanta
