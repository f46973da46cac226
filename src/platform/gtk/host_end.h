#pragma once

#include "platform/gtk/host.h"

namespace orvanta::gtk {

// SIGTERM, SIGINT and SIGHUP (a session ending, a terminal closed) close the window as its close
// button does: the page hears pagehide and its storage is flushed before the window goes.
void close_on_signals(host_state &host);

// Clears what a run leaves outside the profile: the temporaries of unfinished uploads and the
// drop alias folder. On every way out of the main loop.
void release_host(host_state &host);

} // namespace orvanta::gtk
