#pragma once

namespace orvanta {

// The start routine: builds the configuration on its own thread, then runs the window "main"
// until it closes. Start-up failures print one line on standard error and exit with 101.
int run(int argc, char **argv);

} // namespace orvanta
