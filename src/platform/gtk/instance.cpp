#include "platform/gtk/instance.h"

#include <glib-unix.h>

namespace orvanta::gtk {

namespace {

struct request_source {
  host_state *host;
  const profile_lock *lock;
};

gboolean on_request(gint, GIOCondition, gpointer data) {
  const auto &source = *static_cast<request_source *>(data);
  source.lock->answer([&source](const std::string &startup_id) {
    GtkWindow *window = GTK_WINDOW(source.host->window);
    // The start-up id of the later start lets the window manager hand us the focus.
    if (!startup_id.empty())
      gtk_window_set_startup_id(window, startup_id.c_str());
    gtk_window_present(window);
  });
  return G_SOURCE_CONTINUE;
}

} // namespace

void show_on_request(host_state &host, const profile_lock &lock) {
  if (lock.requests_fd() < 0)
    return;
  static request_source source; // lives as long as the main loop
  source = {&host, &lock};
  g_unix_fd_add(lock.requests_fd(), G_IO_IN, on_request, &source);
}

} // namespace orvanta::gtk
