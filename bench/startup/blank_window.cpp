// The floor for start-up: a bare WebKitGTK window loading a one-line page from memory, reporting
// its first paint with the same script as the host under ORVANTA_BENCH_FIRST_PAINT.
#include "platform/gtk/first_paint.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 800);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView *v, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_FINISHED)
          return;
        webkit_web_view_call_async_javascript_function(
            v, orvanta::gtk::first_paint_script, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject *v, GAsyncResult *result, gpointer) {
              orvanta::gtk::print_first_paint(v, result);
              gtk_main_quit();
            },
            nullptr);
      }),
      nullptr);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><title>blank</title><div id=\"root\"><p>blank</p></div>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
