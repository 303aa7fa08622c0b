#pragma once
// Waiting for the user or the session to end the process (SIGINT, SIGTERM) while the program runs
// without a window.
#include "util/result.hpp"

namespace talvora_offline_lib::platform {

// Installs handlers for SIGINT and SIGTERM that wake wait_for_termination_signal(), whichever
// thread the signal lands on. Call once, early. Error: "termination signals: {cause}".
Status install_termination_handlers();

// Blocks until SIGINT or SIGTERM arrives after install_termination_handlers(); returns its number.
int wait_for_termination_signal();

// Sends SIGTERM to this process (used by tests and by a quit request).
void request_termination();

}  // namespace talvora_offline_lib::platform
