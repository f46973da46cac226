#include "platform/gtk/drag_drop.h"

#include "platform/gtk/gobject.h"

#include <string>
#include <vector>

namespace orvanta::gtk {

namespace {

struct drag_state {
  host_state *host = nullptr;
  bool active = false;
  bool entered = false;
  bool dropping = false;
  guint pending_leave = 0;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GdkDragContext *context) {
  for (GList *t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list())
      return true;
  return false;
}

std::vector<std::string> dropped_paths(GtkSelectionData *data) {
  std::vector<std::string> paths;
  gchar **uris = gtk_selection_data_get_uris(data);
  for (gchar **u = uris; u && *u; ++u) {
    gchar_ptr path(g_filename_from_uri(*u, nullptr, nullptr));
    if (path)
      paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  return paths;
}

void emit(drag_state &drag, const char *type, const std::vector<std::string> *paths) {
  json payload = json::object();
  payload["type"] = type;
  if (paths)
    payload["paths"] = *paths;
  emit_to_page(*drag.host, drag_drop_event, payload);
}

void reset(drag_state &drag) {
  drag.active = drag.entered = drag.dropping = false;
  if (drag.pending_leave) {
    g_source_remove(drag.pending_leave);
    drag.pending_leave = 0;
  }
}

gboolean on_motion(GtkWidget *widget, GdkDragContext *context, gint, gint, guint time,
                   gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);

  if (!carries_files(context))
    return FALSE; // text and in-page drags stay the web view's
  if (drag.pending_leave) {
    g_source_remove(drag.pending_leave);
    drag.pending_leave = 0;
  }
  if (!drag.active) {
    drag.active = true;
    gtk_drag_get_data(widget, context, uri_list(), time); // enter waits for the paths
  } else if (drag.entered) {
    emit(drag, "over", nullptr);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget *widget, GdkDragContext *context, guint, gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);

  if (!drag.active || !carries_files(context))
    return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before every drop: wait a turn to see which one this is.
  drag.pending_leave = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto &d = *static_cast<drag_state *>(p);
        d.pending_leave = 0;
        if (!d.dropping) {
          if (d.entered)
            emit(d, "leave", nullptr);
          reset(d);
        }
        return G_SOURCE_REMOVE;
      },
      &drag);
}

gboolean on_drop(GtkWidget *widget, GdkDragContext *context, gint, gint, guint time,
                 gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);

  if (!carries_files(context))
    return FALSE;
  drag.dropping = true;
  if (drag.pending_leave) {
    g_source_remove(drag.pending_leave);
    drag.pending_leave = 0;
  }
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget *widget, GdkDragContext *context, gint, gint, GtkSelectionData *selection,
             guint, guint time, gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);

  if (!drag.active && !drag.dropping)
    return;
  if (gtk_selection_data_get_target(selection) != uri_list())
    return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto paths = dropped_paths(selection);
  if (drag.dropping) {
    for (const auto &p : paths)
      drag.host->scope.allow_dropped(p);
    if (!drag.entered)
      emit(drag, "enter", &paths);
    emit(drag, "drop", &paths);
    gtk_drag_finish(context, TRUE, FALSE, time);
    reset(drag);
  } else if (!drag.entered) {
    drag.entered = true;
    emit(drag, "enter", &paths);
  }
}

} // namespace

void install_drag_drop(host_state &host) {
  auto *drag = new drag_state{&host}; // lives as long as the window
  GtkWidget *view = GTK_WIDGET(host.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drag);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drag);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drag);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drag);
}

} // namespace orvanta::gtk
