#include "platform/gtk/facilities.h"

#include "lib/page_message.h"
#include "platform/gtk/gobject.h"

#include <deque>
#include <utility>

namespace orvanta::gtk {

namespace {

std::string string_arg(const json &args, const char *key) {
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void read_file(host_state &host, const json &args, call_reply &reply) {
  const auto path = string_arg(args, "path");
  auto allowed = host.scope.check(path);
  if (!allowed) {
    reply.reject(allowed.message());
    return;
  }
  // Opened now, so the scheme serves the file that was checked even if the name changes later.
  auto opened = open_checked_file(*allowed);
  if (!opened) {
    reply.reject("failed to open file at path: " + path + ": " + opened.message());
    return;
  }
  // The bytes go through our scheme, never as a JSON array; the ticket works once.
  const auto ticket = host.file_tickets.add(std::move(*opened), upload_clock::now());
  json answer = json::object();
  answer["url"] = host.ctx->grant.origin + "/__orvanta/file/" + ticket;
  reply.resolve(std::move(answer));
}

// Takes the argument's text out of `args`: an export of hundreds of megabytes is not copied.
std::string take_string_arg(json &args, const char *key) {
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? std::move(found->get_ref<std::string &>())
                                                   : std::string();
}

// With `contents`, writes them; without, answers a one-shot upload address instead: a long export
// then comes as the bodies of POSTs to our scheme, which WebKit hands over without the copies a
// bridge message of that size costs (see scheme.cpp). Either way the path is checked here, and a
// folder under it is refused before anything is made.
void write_text_file(host_state &host, json &args, call_reply &reply) {
  const auto path = string_arg(args, "path");
  auto allowed = host.scope.check(path);
  if (!allowed) {
    reply.reject(allowed.message());
    return;
  }
  if (!args.contains("contents")) {
    auto ticket = host.writes.open(path, *allowed);
    if (!ticket) {
      reply.reject(ticket.message());
      return;
    }
    json answer = json::object();
    answer["url"] = host.ctx->grant.origin + std::string(write_prefix) + *ticket;
    reply.resolve(std::move(answer));
    return;
  }
  auto file = staged_file::create(*allowed, host.writes.record());
  if (!file) {
    reply.reject(write_failure(path, file.message()));
    return;
  }
  const std::string contents = take_string_arg(args, "contents");
  auto written = file->append(contents);
  if (written)
    written = file->commit();
  if (!written) {
    reply.reject(write_failure(path, written.message()));
    return;
  }
  reply.resolve(nullptr);
}

struct dialog_call {
  host_state *host;
  std::shared_ptr<call_reply> reply;
};

// The text is cut before GTK lays it out: the label is laid out whole, on the main thread.
GtkWidget *message_dialog(host_state &host, GtkButtonsType buttons, const std::string &text) {
  GtkWidget *dialog =
      gtk_message_dialog_new(GTK_WINDOW(host.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                             GTK_MESSAGE_INFO, buttons, "%s", shown_message(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), host.ctx->product_name.c_str());
  return dialog;
}

// One alert or confirm of the page.
struct page_message {
  std::string text;
  std::shared_ptr<call_reply> reply;
  bool asks = false; // a confirm, answered with the user's choice
};

void answer_message(const page_message &message, bool agreed) {
  if (message.asks)
    message.reply->resolve(agreed);
  else
    message.reply->resolve(nullptr);
}

struct shown_message_call {
  host_state *host;
  page_message message;
};

// The page's messages, alerts and confirms alike, shown one at a time: a page that alerts or
// confirms in a loop opens one window, and the next shows when it is closed. Each call is
// answered as its window closes, so in order.
struct message_line {
  std::deque<page_message> waiting;
  bool showing = false;
};

message_line &messages() {
  static message_line line; // one window, one line, for as long as the process runs
  return line;
}

void show_next_message(host_state &host) {
  message_line &line = messages();
  if (line.showing || line.waiting.empty())
    return;
  page_message next = std::move(line.waiting.front());
  line.waiting.pop_front();
  line.showing = true;
  GtkWidget *dialog =
      message_dialog(host, next.asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, next.text);
  next.text = std::string();
  auto *call = new shown_message_call{&host, std::move(next)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *d, gint response, gpointer data) {
                     std::unique_ptr<shown_message_call> call(
                         static_cast<shown_message_call *>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     messages().showing = false;
                     answer_message(call->message, response == GTK_RESPONSE_OK);
                     show_next_message(*call->host);
                   }),
                   call);
  gtk_widget_show(dialog);
}

void message(host_state &host, const json &args, const std::shared_ptr<call_reply> &reply,
             bool asks) {
  // The page's alert returns at once; each call is answered as its window closes.
  messages().waiting.push_back({string_arg(args, "message"), reply, asks});
  show_next_message(host);
}

void add_filters(GtkFileChooser *chooser, const json &filters) {
  if (!filters.is_array())
    return;
  for (const auto &f : filters) {
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    for (const auto &ext : f.value("extensions", json::array()))
      if (ext.is_string())
        gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void save(host_state &host, const json &args, const std::shared_ptr<call_reply> &reply) {
  const json options = args.value("options", json::object());
  const auto title = options.value("title", std::string("Save"));
  GtkWidget *dialog = gtk_file_chooser_dialog_new(
      title.c_str(), GTK_WINDOW(host.window), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto *chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.value("filters", json::array()));
  const auto default_path = options.value("defaultPath", std::string());
  if (!default_path.empty()) {
    if (default_path.front() == '/')
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    gchar_ptr base(g_path_get_basename(default_path.c_str()));
    gtk_file_chooser_set_current_name(chooser, base.get());
  }
  auto *call = new dialog_call{&host, reply};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *d, gint response, gpointer data) {
                     std::unique_ptr<dialog_call> call(static_cast<dialog_call *>(data));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar_ptr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                       call->host->scope.allow_file(path.get());
                       call->reply->resolve(std::string(path.get()));
                     } else {
                       call->reply->resolve(nullptr);
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   call);
  gtk_widget_show(dialog);
}

void toggle_devtools(host_state &host, call_reply &reply) {
  WebKitWebInspector *inspector = webkit_web_view_get_inspector(host.view);
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  reply.resolve(nullptr);
}

} // namespace

void drop_waiting_messages() {
  // A confirm nobody saw was not agreed to.
  for (const auto &waiting : messages().waiting)
    answer_message(waiting, false);
  messages().waiting.clear();
}

void run_facility(host_state &host, const std::string &facility, const std::string &command,
                  json &args, const std::shared_ptr<call_reply> &reply) {
  if (facility == "fs" && command == "read_file")
    read_file(host, args, *reply);
  else if (facility == "fs" && command == "write_text_file")
    write_text_file(host, args, *reply);
  else if (facility == "dialog" && command == "message")
    message(host, args, reply, false);
  else if (facility == "dialog" && command == "confirm")
    message(host, args, reply, true);
  else if (facility == "dialog" && command == "save")
    save(host, args, reply);
  else if (facility == "webview" && command == "internal_toggle_devtools")
    toggle_devtools(host, *reply);
  else if (facility == "event" && (command == "listen" || command == "unlisten"))
    reply->resolve(nullptr); // subscriptions live in the page's bridge script
  else
    reply->reject("plugin:" + facility + "|" + command + " is not available");
}

} // namespace orvanta::gtk
