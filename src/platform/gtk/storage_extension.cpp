#include "platform/gtk/storage_extension.h"

#include "platform/gtk/gobject.h"
#include "web-extension/protocol.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvanta::gtk {

namespace {

namespace fs = std::filesystem;

// A page that stops answering must not keep the window open for ever.
constexpr guint flush_timeout_seconds = 10;

struct close_state {
  host_state *host = nullptr;
  bool flushing = false;
  bool unattended = false; // closed by a signal: nobody may be there to answer a dialog
  guint timeout = 0;
  gobject_ptr<GCancellable> cancellable;
  GtkWidget *dialog = nullptr; // what could not be written, until it is answered
};

// What the page's web process last said it holds after a failed write: lost if it dies.
struct held_state {
  std::string failure;
  std::vector<std::string> keys;
};

void close_now(close_state &state) {
  if (state.timeout)
    g_source_remove(state.timeout);
  state.timeout = 0;
  if (state.dialog)
    gtk_widget_destroy(std::exchange(state.dialog, nullptr));
  if (state.host->window)
    gtk_widget_destroy(state.host->window);
}

// What the flush's reply says could not be written: the failure and the keys; none when all of it
// is on disk (or the reply says nothing, as an older extension's).
struct unwritten {
  std::string failure;
  std::vector<std::string> keys;
};

// The reply's or the message's (failure, keys).
unwritten unwritten_in(GVariant *parameters) {
  const char *failure = nullptr;
  GVariantIter *keys = nullptr;
  g_variant_get(parameters, "(&sas)", &failure, &keys);
  unwritten found{failure, {}};
  const char *key = nullptr;
  while (g_variant_iter_next(keys, "&s", &key))
    found.keys.emplace_back(key);
  g_variant_iter_free(keys);
  return found;
}

std::optional<unwritten> unwritten_of(WebKitUserMessage *reply) {
  GVariant *parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!parameters ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(storage_protocol::flush_reply_format)))
    return std::nullopt;
  unwritten found = unwritten_in(parameters);
  if (found.failure.empty())
    return std::nullopt;
  return found;
}

void print_unwritten(const unwritten &lost) {
  std::fputs(storage_protocol::unwritten_line(lost.failure, lost.keys).c_str(), stderr);
}

// The student hears it before the window goes, and may go back to free the disk or wait for
// the storage (Escape goes back too); closing tries once more as the page's process ends, so only
// what still fails then is lost.
void show_unwritten(close_state &state, const unwritten &lost) {
  const std::string text =
      "有 " + std::to_string(lost.keys.size()) + " 项更改未能写入磁盘：" + lost.failure;
  // The text is an argument, never the format: the failure comes from the system.
  state.dialog = gtk_message_dialog_new(GTK_WINDOW(state.host->window), GTK_DIALOG_MODAL,
                                        GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(state.dialog), "%s",
                                           "返回可继续使用，例如先释放磁盘空间后再关闭。关闭窗口时"
                                           "会再试一次写入，仍未写入的更改将会丢失。");
  gtk_window_set_title(GTK_WINDOW(state.dialog), "保存失败");
  gtk_dialog_add_button(GTK_DIALOG(state.dialog), "返回", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(state.dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(state.dialog), GTK_RESPONSE_CLOSE);
  g_signal_connect(state.dialog, "response",
                   G_CALLBACK(+[](GtkDialog *, int response, gpointer data) {
                     auto &state = *static_cast<close_state *>(data);
                     if (response == GTK_RESPONSE_CLOSE) {
                       close_now(state);
                       return;
                     }
                     // Back to the window; the next close flushes and asks again.
                     gtk_widget_destroy(std::exchange(state.dialog, nullptr));
                     state.flushing = false;
                   }),
                   &state);
  gtk_widget_show_all(state.dialog);
}

void on_flushed(GObject *view, GAsyncResult *outcome, gpointer data) {
  auto &state = *static_cast<close_state *>(data);
  GError *raw = nullptr;
  gobject_ptr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), outcome, &raw));
  gerror_ptr failure(raw);
  if (failure && g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return; // timed out; the window is already gone
  if (state.timeout)
    g_source_remove(std::exchange(state.timeout, 0));
  const auto lost = unwritten_of(reply.get());
  if (!lost || !state.host->window) {
    close_now(state);
    return;
  }
  print_unwritten(*lost);
  if (state.unattended)
    close_now(state);
  else
    show_unwritten(state, *lost);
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

close_state &the_close() {
  static close_state state; // lives as long as the window
  return state;
}

held_state &the_held() {
  static held_state held; // lives as long as the window
  return held;
}

gboolean on_page_message(WebKitWebView *, WebKitUserMessage *message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), storage_protocol::held_message) != 0)
    return FALSE;
  GVariant *parameters = webkit_user_message_get_parameters(message);
  if (parameters &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(storage_protocol::held_format))) {
    auto told = unwritten_in(parameters);
    the_held() = {std::move(told.failure), std::move(told.keys)};
  }
  // The page hears of its held writes once this reply is back.
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(storage_protocol::held_message, nullptr));
  return TRUE;
}

// The page's process died with writes held that only it had: they are lost, and the student is
// told which, over the page that is reloaded.
void on_page_ended(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto &host = *static_cast<host_state *>(data);
  auto held = std::exchange(the_held(), {});
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || held.keys.empty() || !host.window)
    return;
  const unwritten lost{held.failure, held.keys};
  print_unwritten(lost);
  std::string keys;
  for (const auto &key : lost.keys)
    keys += (keys.empty() ? "" : "\n") + key;
  const std::string text = "页面意外停止，有 " + std::to_string(lost.keys.size()) +
                           " 项更改未能写入磁盘，已经丢失：" + lost.failure;
  GtkWidget *dialog =
      gtk_message_dialog_new(GTK_WINDOW(host.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", keys.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "更改已丢失");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "知道了", GTK_RESPONSE_CLOSE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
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
  auto &state = the_close();
  state.host = &host;
  g_signal_connect(host.window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(host.view, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(host.view, "web-process-terminated", G_CALLBACK(on_page_ended), &host);
}

void close_unattended(host_state &host) {
  auto &state = the_close();
  state.unattended = true;
  if (state.dialog)
    close_now(state); // asked again while the dialog waits for an answer
  else if (host.window)
    gtk_window_close(GTK_WINDOW(host.window)); // a second signal finds the flush under way
}

} // namespace orvanta::gtk
