#pragma once

#include "lib/commands.h"
#include "lib/config.h"
#include "lib/scope.h"
#include "lib/tickets.h"
#include "lib/unique_fd.h"
#include "lib/write_uploads.h"
#include "platform/gtk/main_queue.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>

namespace orvanta::gtk {

// Everything the window's facilities share. One per process; lives until the process ends.
struct host_state {
  const app_context *ctx = nullptr;
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  std::string bridge_token;  // known only to the script injected into our top frame
  std::string dispatch_name; // the page-side function that delivers host events
  file_scope scope;
  // One-shot ticket -> the file opened when checked.
  ticket_table<unique_fd> file_tickets{read_ticket_limit, read_ticket_idle};
  write_uploads writes; // the files the page is uploading, by ticket
  main_queue queue;
  host_services services;
};

// Sends one host event to the page (main thread only).
void emit_to_page(host_state &host, const std::string &event, const json &payload);
// The script that delivers one host event (any thread), and running it (main thread only): `ran`,
// if given, runs on the main loop once the page has run the script or could not.
std::string event_script(const host_state &host, const std::string &event, const json &payload);
void run_event_script(host_state &host, const std::string &script, std::function<void()> ran);

// JSON text safe to embed in a script: invalid UTF-8 replaced, never pasted as raw text.
std::string to_script_json(const json &value);

} // namespace orvanta::gtk
