/*
 * Signals close the window as its close button would, or quit the loop once it is gone;
 * release_host clears the run's leftovers.
 */
#include "platform/gtk/host_end.h"

#include "platform/gtk/drag_drop.h"
#include "platform/gtk/page_life.h"
#include "platform/gtk/storage_extension.h"

#include <glib-unix.h>

#include <csignal>

namespace orvanta::gtk {

void close_on_signals(host_state &host) {
  g_signal_connect(host.window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                     // Nulled on destroy so a later signal quits instead of touching the freed
                     // window.
                     static_cast<host_state *>(data)->window = nullptr;
                   }),
                   &host);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto &h = *static_cast<host_state *>(data);
          if (h.window)
            close_unattended(h);
          else
            gtk_main_quit();
          // The handler stays, so a repeated signal acts again.
          return G_SOURCE_CONTINUE;
        },
        &host);
}

void release_host(host_state &host) {
  drop_page_holdings(host);
  remove_drop_aliases();
}

} // namespace orvanta::gtk
