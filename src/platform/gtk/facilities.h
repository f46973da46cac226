#pragma once

#include "lib/commands.h"
#include "platform/gtk/host.h"

#include <memory>

namespace orvanta::gtk {

// Runs a granted facility command ("fs", "read_file"); answers through `reply`. Large arguments
// are moved out of `args`, not copied.
void run_facility(host_state &host, const std::string &facility, const std::string &command,
                  json &args, const std::shared_ptr<call_reply> &reply);

// Answers the page's messages not yet shown (a confirm as not agreed to), which go with the page
// at a reload; the one on screen stays until it is closed.
void drop_waiting_messages();

} // namespace orvanta::gtk
