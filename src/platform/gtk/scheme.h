#pragma once

#include "platform/gtk/host.h"

namespace orvanta::gtk {

inline constexpr const char *page_scheme = "orvanta";

// Serves our origin: the embedded page, files the page was allowed to read, and the uploads of
// files it was allowed to write.
void register_page_scheme(host_state &host, WebKitWebContext *context);

// Makes the stores of the page's uploads with their bounds and drops the idle ones as they
// expire (main loop).
void install_upload_bounds(host_state &host);

// The bridge command that carries one piece of an upload: {"url": the upload's address, "text":
// the piece, "last": true for the last one}. Answered as the piece went: null, or the failure text
// (a failed piece ends its upload).
inline constexpr const char *upload_piece_command = "upload_piece";
void receive_piece(host_state &host, json &args, call_reply &reply);

} // namespace orvanta::gtk
