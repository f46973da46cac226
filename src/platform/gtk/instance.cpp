#include "platform/gtk/instance.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace orvanta::gtk {

namespace {

// One source on the main loop for the socket and every waiting peer: dispatched when one of them
// is readable or the earliest deadline has come, and each dispatch only does what needs no wait.
struct request_source {
  GSource base;
  show_requests *requests;
  std::vector<gpointer> *tags;
};

void watch(request_source &source) {
  for (gpointer tag : *source.tags)
    g_source_remove_unix_fd(&source.base, tag);
  source.tags->clear();
  for (const int fd : source.requests->descriptors())
    source.tags->push_back(g_source_add_unix_fd(&source.base, fd, G_IO_IN));
  const auto next = source.requests->next_deadline();
  if (!next) {
    g_source_set_ready_time(&source.base, -1);
    return;
  }
  // Rounded up, so the dispatch it brings finds the deadline passed.
  const auto left =
      std::chrono::ceil<std::chrono::microseconds>(*next - std::chrono::steady_clock::now());
  g_source_set_ready_time(&source.base, g_get_monotonic_time() + std::max<gint64>(left.count(), 0));
}

gboolean dispatch(GSource *base, GSourceFunc, gpointer) {
  auto &source = *reinterpret_cast<request_source *>(base);
  source.requests->step(std::chrono::steady_clock::now());
  watch(source);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs request_funcs = {nullptr, nullptr, dispatch, nullptr, nullptr, nullptr};

} // namespace

void show_on_request(host_state &host, const profile_lock &lock) {
  if (lock.requests_fd() < 0)
    return;
  // Both live as long as the main loop.
  static show_requests requests(lock, [&host](const std::string &startup_id) {
    GtkWindow *window = GTK_WINDOW(host.window);
    // The start-up id of the later start lets the window manager hand us the focus.
    if (!startup_id.empty())
      gtk_window_set_startup_id(window, startup_id.c_str());
    gtk_window_present(window);
  });
  static std::vector<gpointer> tags;
  GSource *base = g_source_new(&request_funcs, sizeof(request_source));
  auto &source = *reinterpret_cast<request_source *>(base);
  source.requests = &requests;
  source.tags = &tags;
  g_source_set_name(base, "instance requests");
  watch(source);
  g_source_attach(base, nullptr);
  g_source_unref(base); // the main context holds it
}

} // namespace orvanta::gtk
