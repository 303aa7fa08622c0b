#pragma once
#include <span>
#include <string>

namespace talvora_offline_lib::startup {

// Builds and runs the desktop application on the main thread once logging is up (startup::run has done
// that); returns the exit status when the application ends. `args` is the whole command line,
// program path first.
int desktop_main(std::span<const std::string> args);

}  // namespace talvora_offline_lib::startup
