#pragma once

namespace talvora_offline_lib::app {

// Builds and runs the desktop application on the main thread once logging is up (app::run has done
// that); returns the exit status when the application ends.
int desktop_main();

}  // namespace talvora_offline_lib::app
