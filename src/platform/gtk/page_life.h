#pragma once

#include "platform/gtk/host.h"

namespace orvanta::gtk {

// What belongs to one load of the page: its file tickets, uploads and relay calls end with it, and
// the events of its calls reach no later load. When the page's
// web process dies the page is loaded again (the stores read the library back from disk); a second
// death within `crash_window` of the first asks the user, with the reason, instead of looping.
void install_page_life(host_state &host, bool automation);

// Drops what the page made the host hold: file tickets, unfinished uploads (their temporaries
// removed), relay bodies and the relay calls still running (their bodies and answers given back
// before it returns); events the old page's calls still have on their way are not delivered.
void drop_page_holdings(host_state &host);

} // namespace orvanta::gtk
