#pragma once

#include "platform/gtk/host.h"

namespace orvanta::gtk {

inline constexpr const char *drag_drop_event = "orvanta://drag-drop";

// Reports file drags to the page as enter / over / leave / drop with the dropped paths, which
// join the file scope. WebKit's own drop handling runs as well, so a file input under the pointer
// receives the dropped files as disk-backed File objects. A path that is not UTF-8 reaches both
// as a link with a UTF-8 name in a folder of our own, so neither loses the real bytes.
void install_drag_drop(host_state &host);

// Removes the links made for this run's drops (when the host ends).
void remove_drop_aliases();

} // namespace orvanta::gtk
