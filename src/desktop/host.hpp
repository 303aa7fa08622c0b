#pragma once
// The desktop application with windows: GTK + WebKitGTK on the main thread. GUI-free header, so the
// start-up code in startup/ can choose between this and the headless run.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/startup_failure.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
struct AppState;
class EventSink;
class WindowRegistry;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::desktop {

// How the host starts and ends the back end. The start-up code hands its setup step in here, so the
// host never depends on the code that composes the application.
struct BackEnd {
  // Builds the back end with the host's windows and event sink. The error's text is what the
  // start-up failure dialog shows.
  std::function<app::StartupResult<std::shared_ptr<app::AppState>>(std::shared_ptr<app::WindowRegistry>,
                                                                   std::shared_ptr<app::EventSink>)>
      start;
  // Ends what `start` began; runs off the main thread while the event loop keeps serving it.
  // Answers false when it left work behind: the process then ends without destroying the state.
  std::function<bool(app::AppState&)> stop;
};

// True when a display can be opened and the toolkit started. Main thread, once, before anything
// else of this module.
bool open_display();

// Logs the boot settings the start-up sequence reads (only `auto_update_enabled`, which on this
// platform is kept as a setting only: there is no update channel).
void log_boot_settings(const std::filesystem::path& data_dir);

// A second start: hands the command line's files and links to the instance already running on
// `data_dir`. True when one took them (this process should then end with status 0).
bool hand_over_to_running_instance(const std::filesystem::path& data_dir, std::span<const std::string> args);

// Starts the back end with the host's windows and event sink, builds the windows and the tray, and
// runs the event loop until the application quits. `args` is the whole command line, program path
// first. Returns the exit status; a failing start shows the start-up failure dialog and ends the
// process.
int run_desktop_host(const std::filesystem::path& data_dir, std::vector<std::string> args, BackEnd back_end);

}  // namespace talvora_offline_lib::desktop
