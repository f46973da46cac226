#pragma once

#include "platform/gtk/host.h"

namespace orvanta::gtk {

// The script that defines window.__ORVANTA_HOST__ in our top frame, before any page script.
std::string bridge_script(const host_state &host);

// Registers the message handler with reply on the view's content manager.
void install_bridge(host_state &host, WebKitUserContentManager *manager);

} // namespace orvanta::gtk
