#include "platform/gtk/drag_drop.h"

#include "platform/gtk/gobject.h"

#include "lib/drop_aliases.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace orvanta::gtk {

namespace {

// Links standing in for dropped paths that are not UTF-8: WebKit and the page's JSON both carry
// only UTF-8, so the real bytes stay with the link. Removed when the host ends; a later start
// removes what a killed run left.
class alias_folder {
public:
  ~alias_folder() { remove(); }

  void remove() {
    if (m_root.path.empty())
      return;
    gchar_ptr parent(g_path_get_dirname(m_root.path.c_str()));
    gchar_ptr name(g_path_get_basename(m_root.path.c_str()));
    const unique_fd folder(::open(parent.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
      remove_drop_alias_folder(folder.get(), name.get());
    m_root = {};
    m_aliases.clear();
  }

  // The UTF-8 path that leads to `real`, made once per path; `real` itself when it is UTF-8 or
  // no link can be made.
  std::string alias_for(const std::string &real) {
    if (g_utf8_validate(real.data(), static_cast<gssize>(real.size()), nullptr))
      return real;
    if (const auto found = m_aliases.find(real); found != m_aliases.end())
      return found->second;
    if (m_root.path.empty()) {
      auto made = make_drop_alias_root(g_get_tmp_dir());
      if (!made)
        return real;
      m_root = std::move(*made);
    }
    // One folder per path: two names that read the same once made valid must not collide.
    const std::string folder = m_root.path + "/" + std::to_string(m_next++);
    gchar_ptr name(g_filename_display_basename(real.c_str()));
    std::string alias = folder + "/" + name.get();
    if (g_mkdir(folder.c_str(), 0700) != 0 || symlink(real.c_str(), alias.c_str()) != 0)
      return real;
    m_aliases.emplace(real, alias);
    return alias;
  }

private:
  drop_alias_root m_root;
  unsigned m_next = 0;
  std::map<std::string, std::string> m_aliases;
};

alias_folder &aliases() {
  static alias_folder folder;
  return folder;
}

struct drag_state {
  host_state *host = nullptr;
  bool active = false;
  bool entered = false;
  bool dropping = false;
  bool forwarding = false;
  std::vector<std::string> paths; // as the page and WebKit see them (UTF-8)
  std::vector<std::string> real_paths;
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

// Hands WebKit the same UTF-8 paths the page gets, in a copy of the data: GTK frees the data it
// passed in after the signal, so that one must stay as it is.
void forward_paths(GtkWidget *widget, GdkDragContext *context, gint x, gint y,
                   GtkSelectionData *data, guint info, guint time,
                   const std::vector<std::string> &paths) {
  std::vector<gchar_ptr> uris;
  for (const auto &path : paths)
    if (gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr))
      uris.emplace_back(uri);
  std::vector<gchar *> list;
  list.reserve(uris.size() + 1);
  for (auto &uri : uris)
    list.push_back(uri.get());
  list.push_back(nullptr);
  GtkSelectionData *copy = gtk_selection_data_copy(data);
  gtk_selection_data_set_uris(copy, list.data());
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  g_signal_emit_by_name(widget, "drag-data-received", context, x, y, copy, info, time);
  gtk_selection_data_free(copy);
}

void emit(drag_state &drag, const char *type, const std::vector<std::string> *paths) {
  json payload = json::object();
  payload["type"] = type;
  if (paths)
    payload["paths"] = *paths;
  emit_to_page(*drag.host, drag_drop_event, payload);
}

void cancel_leave(drag_state &drag) {
  if (drag.pending_leave) {
    g_source_remove(drag.pending_leave);
    drag.pending_leave = 0;
  }
}

void reset(drag_state &drag) {
  drag.active = drag.entered = drag.dropping = false;
  drag.paths.clear();
  drag.real_paths.clear();
  cancel_leave(drag);
}

// Our handlers run before WebKit's and let it go on (FALSE, no stopped emission): it asks for the
// dragged data itself, and a request of ours would upset its count of pending answers.
gboolean on_motion(GtkWidget *, GdkDragContext *context, gint, gint, guint, gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);
  if (!carries_files(context))
    return FALSE;
  cancel_leave(drag);
  if (!drag.active)
    drag.active = true; // enter waits for the paths WebKit asks for
  else if (drag.entered)
    emit(drag, "over", nullptr);
  return FALSE;
}

void on_leave(GtkWidget *, GdkDragContext *context, guint, gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);
  if (!drag.active || !carries_files(context))
    return;
  // GTK sends a leave right before every drop: wait a turn to see which one this is.
  cancel_leave(drag);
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

gboolean report_drop(gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);
  for (const auto &path : drag.real_paths)
    drag.host->scope.allow_dropped(path);
  if (!drag.entered)
    emit(drag, "enter", &drag.paths);
  emit(drag, "drop", &drag.paths);
  reset(drag);
  return G_SOURCE_REMOVE;
}

gboolean on_drop(GtkWidget *, GdkDragContext *context, gint, gint, guint time, gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);
  if (!carries_files(context))
    return FALSE;
  drag.dropping = true;
  cancel_leave(drag);
  if (!drag.entered)
    return FALSE; // the paths WebKit asked for are still to come: they report the drop
  if (drag.paths.empty()) {
    // Links rather than files (a URL from a browser): WebKit would navigate to them.
    gtk_drag_finish(context, FALSE, FALSE, time);
    report_drop(&drag);
    return TRUE;
  }
  // Reported once WebKit's handler has passed the drop to the page, so the page holds the files
  // by the time it hears of the drop.
  g_idle_add(report_drop, &drag);
  return FALSE;
}

void on_data(GtkWidget *widget, GdkDragContext *context, gint x, gint y,
             GtkSelectionData *selection, guint info, guint time, gpointer data) {
  auto &drag = *static_cast<drag_state *>(data);
  if (drag.forwarding || !drag.active || !carries_files(context) ||
      gtk_selection_data_get_target(selection) != uri_list())
    return;
  drag.real_paths = dropped_paths(selection);
  drag.paths.clear();
  bool aliased = false;
  for (const auto &real : drag.real_paths) {
    drag.paths.push_back(aliases().alias_for(real));
    aliased = aliased || drag.paths.back() != real;
  }
  if (aliased) {
    drag.forwarding = true;
    forward_paths(widget, context, x, y, selection, info, time, drag.paths);
    drag.forwarding = false;
  }
  if (!drag.entered) {
    drag.entered = true;
    emit(drag, "enter", &drag.paths);
  }
  if (drag.dropping)
    g_idle_add(report_drop, &drag);
}

} // namespace

void remove_drop_aliases() { aliases().remove(); }

void install_drag_drop(host_state &host) {
  auto *drag = new drag_state; // lives as long as the window
  drag->host = &host;
  GtkWidget *view = GTK_WIDGET(host.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drag);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drag);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drag);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drag);
}

} // namespace orvanta::gtk
