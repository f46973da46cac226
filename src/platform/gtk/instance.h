#pragma once

#include "lib/profile_lock.h"
#include "platform/gtk/host.h"

namespace orvanta::gtk {

// Brings the window to the front whenever a later start on the same data folder asks for it.
// `lock` must outlive the main loop.
void show_on_request(host_state &host, const profile_lock &lock);

} // namespace orvanta::gtk
