#pragma once

#include "lib/result.h"
#include "platform/gtk/host.h"

#include <string>

namespace orvanta::gtk {

// Loads the storage extension (web-extension/ beside the executable) into the context's web
// processes and hands it the storage's database, the page origin it may serve and the profile's
// sealing key ("" when there is none).
result<unit> load_storage_extension(WebKitWebContext *context, const std::string &database,
                                    const std::string &origin, const std::string &key);

// Keeps the window open when it is asked to close until the page's storage has written
// everything queued, so closing never loses the last change. When writes still fail, standard
// error and a dialog say what could not be written; the student closes the window or goes back
// to it. When the page's process dies while writes are held, a dialog says which were lost.
void flush_storage_before_close(host_state &host);

// Closes the window as its close button does, for a signal: what could not be written goes to
// standard error alone, as nobody may be there to answer a dialog.
void close_unattended(host_state &host);

} // namespace orvanta::gtk
