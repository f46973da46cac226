#include "platform/gtk/storage_extension.h"

#include "platform/gtk/gobject.h"
#include "web-extension/protocol.h"

#include <filesystem>
#include <system_error>

namespace orvanta::gtk {

namespace {

namespace fs = std::filesystem;

// A page that stops answering must not keep the window open for ever.
constexpr guint flush_timeout_seconds = 10;

struct close_state {
  host_state *host = nullptr;
  bool flushing = false;
  guint timeout = 0;
  gobject_ptr<GCancellable> cancellable;
};

void close_now(close_state &state) {
  if (state.timeout)
    g_source_remove(state.timeout);
  state.timeout = 0;
  if (state.host->window)
    gtk_widget_destroy(state.host->window);
}

void on_flushed(GObject *view, GAsyncResult *outcome, gpointer data) {
  auto &state = *static_cast<close_state *>(data);
  GError *raw = nullptr;
  gobject_ptr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), outcome, &raw));
  gerror_ptr failure(raw);
  if (failure && g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return; // timed out; the window is already gone
  close_now(state);
}

gboolean on_flush_timeout(gpointer data) {
  auto &state = *static_cast<close_state *>(data);
  state.timeout = 0;
  g_cancellable_cancel(state.cancellable.get());
  close_now(state);
  return G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
  auto &state = *static_cast<close_state *>(data);
  if (!state.flushing) {
    state.flushing = true;
    state.cancellable.reset(g_cancellable_new());
    state.timeout = g_timeout_add_seconds(flush_timeout_seconds, on_flush_timeout, &state);
    webkit_web_view_send_message_to_page(
        state.host->view, webkit_user_message_new(storage_protocol::flush_message, nullptr),
        state.cancellable.get(), on_flushed, &state);
  }
  return TRUE; // closed once the page's storage answers
}

} // namespace

result<unit> load_storage_extension(WebKitWebContext *context, const std::string &database,
                                    const std::string &origin, const std::string &key) {
  std::error_code code;
  const fs::path self = fs::read_symlink("/proc/self/exe", code);
  if (code)
    return fail("cannot find the host executable: " + code.message());
  const fs::path folder = self.parent_path() / storage_protocol::extension_folder;
  if (!fs::is_regular_file(folder / storage_protocol::extension_file, code))
    return fail("storage extension missing: " +
                (folder / storage_protocol::extension_file).string());
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context,
      g_variant_new(storage_protocol::init_format, database.c_str(), origin.c_str(), key.c_str()));
  return unit{};
}

void flush_storage_before_close(host_state &host) {
  static close_state state; // lives as long as the window
  state.host = &host;
  g_signal_connect(host.window, "delete-event", G_CALLBACK(on_delete), &state);
}

} // namespace orvanta::gtk
