#pragma once

#include "platform/gtk/host.h"

namespace orvanta::gtk {

// What belongs to one load of the page: its file tickets and uploads end with it. When the page's
// web process dies the page is loaded again (the stores read the library back from disk); a second
// death within `crash_window` of the first asks the user, with the reason, instead of looping.
void install_page_life(host_state &host, bool automation);

// Drops what the page made the host hold: file tickets, unfinished uploads (their temporaries
// removed) and relay bodies.
void drop_page_holdings(host_state &host);

} // namespace orvanta::gtk
