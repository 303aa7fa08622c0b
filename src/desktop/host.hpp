#pragma once
// The desktop application with windows: GTK + WebKitGTK on the main thread. GUI-free header, so the
// start-up code in app/ can choose between this and the headless run.
#include <filesystem>
#include <span>
#include <string>

#include "app/setup.hpp"

namespace talvora_offline_lib::desktop {

// True when a display can be opened and the toolkit started. Main thread, once, before anything
// else of this module.
bool open_display();

// Logs the boot settings the start-up sequence reads (only `auto_update_enabled`, which on this
// platform is kept as a setting only: there is no update channel).
void log_boot_settings(const std::filesystem::path& data_dir);

// A second start: hands the command line's files and links to the instance already running on
// `data_dir`. True when one took them (this process should then end with status 0).
bool hand_over_to_running_instance(const std::filesystem::path& data_dir, std::span<const std::string> args);

// Runs setup with the host's windows and event sink added to `options`, builds the windows and the
// tray, and runs the event loop until the application quits. Returns the exit status; a failing
// setup shows the start-up failure dialog and ends the process.
int run_desktop_host(app::SetupOptions options);

}  // namespace talvora_offline_lib::desktop
