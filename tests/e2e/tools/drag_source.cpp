// A window that offers files as a drag source, for dropping real files on the host under Xvfb.
// Usage: orvanta_drag_source X Y FILE...   (the window is placed with its corner at X, Y)
// A FILE given as a file:// URI is offered as it is: names that are not UTF-8 travel escaped.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void on_get(GtkWidget *, GdkDragContext *, GtkSelectionData *data, guint, guint, gpointer) {
  std::vector<gchar *> uris;
  for (auto &u : g_uris)
    uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

} // namespace

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 4)
    return 2;
  for (int i = 3; i < argc; ++i) {
    if (g_str_has_prefix(argv[i], "file://")) {
      g_uris.emplace_back(argv[i]);
      continue;
    }
    gchar *uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    g_uris.emplace_back(uri ? uri : "");
    g_free(uri);
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar *>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
