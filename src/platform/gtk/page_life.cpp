#include "platform/gtk/page_life.h"

#include "lib/relay.h"
#include "lib/relay_backlog.h"
#include "lib/relay_bodies.h"
#include "lib/test_hooks.h"
#include "platform/gtk/facilities.h"
#include "platform/gtk/gobject.h"

#include <cstdint>
#include <cstdlib>

namespace orvanta::gtk {

namespace {

constexpr gint64 crash_window_us = gint64{10} * G_USEC_PER_SEC;

// Which load of the page is showing (main thread only).
std::uint64_t current_load = 0;

// Host events for the calls of load `load`: handed over on any thread, run in the page on the main
// loop only while that load is still the page's. Those of an earlier load are dropped unrun.
std::function<void(std::string, json)> events_of_load(host_state &host, std::uint64_t load) {
  return [&host, load](const std::string &event, const json &payload) {
    std::string script = event_script(host, event, payload);
    const std::size_t size = script.size();
    host.services.backlog->add(size);
    host.queue.post([&host, load, script = std::move(script), size] {
      const auto delivered = [&host, size] { host.services.backlog->remove(size); };
      if (load != current_load)
        return delivered();
      run_event_script(host, script, delivered);
    });
  };
}

struct page_life {
  host_state *host = nullptr;
  gint64 window_us = crash_window_us;
  gint64 last_crash_us = 0; // monotonic; 0 before the first
};

const char *reason_text(WebKitWebProcessTerminationReason reason) {
  return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
             ? "The page's web process ran out of memory."
             : "The page's web process crashed.";
}

void ask_to_reload(page_life &life, WebKitWebProcessTerminationReason reason) {
  host_state &host = *life.host;
  GtkWidget *dialog = gtk_message_dialog_new(
      GTK_WINDOW(host.window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "The page stopped twice within a few seconds");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "%s Your library is kept on disk; reload to go on.",
                                           reason_text(reason));
  gtk_window_set_title(GTK_WINDOW(dialog), host.ctx->product_name.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_CLOSE, "_Reload",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *d, gint response, gpointer data) {
                     auto &life = *static_cast<page_life *>(data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // A fresh try: dying again soon asks again rather than reloading unasked.
                       life.last_crash_us = g_get_monotonic_time();
                       webkit_web_view_reload(life.host->view);
                     } else {
                       // Nothing to flush: the page's process is gone.
                       gtk_widget_destroy(life.host->window);
                     }
                   }),
                   &life);
  gtk_widget_show(dialog);
}

void on_terminated(WebKitWebView *view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto &life = *static_cast<page_life *>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
    return;
  drop_page_holdings(*life.host);
  const gint64 now = g_get_monotonic_time();
  const bool again = life.last_crash_us != 0 && now - life.last_crash_us < life.window_us;
  life.last_crash_us = now;
  g_printerr("%s\n", reason_text(reason));
  if (again)
    ask_to_reload(life, reason);
  else
    webkit_web_view_reload(view);
}

void on_load(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED)
    drop_page_holdings(*static_cast<page_life *>(data)->host);
}

// End-to-end tests only: a script of the test's own, added to every load of our top frame, lets
// the test watch the page come back after its web process died (the driver's session ends then).
void add_test_script(host_state &host) {
  const char *path = test_hooks::read(test_hooks::hook::page_script);
  gchar *raw = nullptr;
  if (!path || !g_file_get_contents(path, &raw, nullptr, nullptr))
    return;
  gchar_ptr source(raw);
  WebKitUserScript *script =
      webkit_user_script_new(source.get(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(host.view),
                                         script);
  webkit_user_script_unref(script);
}

} // namespace

void drop_page_holdings(host_state &host) {
  // A stream of the old page may still be handing over events; from here they go nowhere.
  host.services.emit = events_of_load(host, ++current_load);
  relays_end_calls();
  host.file_tickets.clear();
  host.writes.clear();
  drop_waiting_messages();
  if (host.services.bodies)
    host.services.bodies->clear();
}

void install_page_life(host_state &host, bool automation) {
  static page_life life; // lives as long as the window
  life.host = &host;
  host.services.emit = events_of_load(host, current_load);
  // End-to-end tests widen the window so that "again" never depends on how fast a reload is.
  if (automation) {
    if (const char *ms = test_hooks::read(test_hooks::hook::crash_window_ms))
      life.window_us = std::strtoll(ms, nullptr, 10) * 1000;
    add_test_script(host);
  }
  g_signal_connect(host.view, "web-process-terminated", G_CALLBACK(on_terminated), &life);
  g_signal_connect(host.view, "load-changed", G_CALLBACK(on_load), &life);
}

} // namespace orvanta::gtk
