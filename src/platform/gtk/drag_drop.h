#pragma once

#include "platform/gtk/host.h"

namespace orvanta::gtk {

inline constexpr const char *drag_drop_event = "orvanta://drag-drop";

// Takes file drops from GTK (the web view's own drop events carry no files) and reports them to
// the page as enter / over / leave / drop; dropped items join the file scope.
void install_drag_drop(host_state &host);

} // namespace orvanta::gtk
