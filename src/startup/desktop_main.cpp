#include "startup/desktop_main.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/startup_failure.hpp"
#include "app/windows.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/host.hpp"
#include "desktop/notifications.hpp"
#include "desktop/single_instance.hpp"
#include "platform/dictation_io.hpp"
#include "platform/keep_awake.hpp"
#include "platform/meeting_probe.hpp"
#include "platform/system_probe.hpp"
#include "platform/termination_signal.hpp"
#include "startup/setup.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace talvora_offline_lib::startup {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::app";

}  // namespace

// With a display the desktop host runs the windows; without one the back end starts as it does under
// the host, serves second starts and the command line's links, and ends cleanly on SIGINT or SIGTERM.
int desktop_main(std::span<const std::string> args) {
  const auto data_dir = util::app_data_dir();
  desktop::log_boot_settings(data_dir);
  // A second start gives its files and links to the running instance and ends.
  if (desktop::hand_over_to_running_instance(data_dir, args)) return 0;

  SetupOptions options;
  options.data_dir = data_dir;
  options.args.assign(args.begin(), args.end());
  options.system_probe = platform::make_system_probe();
  options.keep_awake = platform::make_keep_awake();
  options.notifier = desktop::make_notifier();
  options.meeting_probe = platform::make_meeting_probe();
  if (desktop::open_display()) {
    // Dictation's X11 edge, with the GTK clipboard of the host's own thread.
    auto io = std::make_shared<platform::DictationIo>(platform::make_x11_dictation_io());
    io->clipboard = desktop::make_gtk_clipboard();
    options.dictation_io = std::move(io);
    const std::vector<std::string> host_args = options.args;
    desktop::BackEnd back_end{
        .start =
            [options = std::move(options)](std::shared_ptr<app::WindowRegistry> windows,
                                           std::shared_ptr<app::EventSink> events) mutable {
              options.windows = std::move(windows);
              options.events = std::move(events);
              return setup(std::move(options));
            },
        .stop = [](app::AppState& state) { return shutdown(state); },
    };
    return desktop::run_desktop_host(data_dir, host_args, std::move(back_end));
  }

  // Before setup starts any thread, so a signal that lands early is not lost.
  if (Status st = platform::install_termination_handlers(); !st) app::show_fatal_startup_dialog(st.error());
  auto state = setup(std::move(options));
  if (!state) app::show_fatal_startup_dialog(state.error().text);

  auto second_starts = desktop::serve_second_starts(*state);
  if (!second_starts) TLOG_WARN(kLogTarget, "second starts cannot hand over to this one", {"error", second_starts.error()});
  if (auto urls = desktop::handover_from_args(args).urls; !urls.empty()) {
    desktop::accept_handover(**state, desktop::Handover{{}, std::move(urls)});
  }

  // Without windows there is nothing to show or hide; a background start differs only in this line.
  const bool background = std::ranges::find(args, "--background") != args.end();
  TLOG_INFO(kLogTarget, "running headless until SIGINT or SIGTERM", {"background", background});

  const int sig = platform::wait_for_termination_signal();
  TLOG_INFO(kLogTarget, "shutting down", {"signal", sig});
  if (second_starts) second_starts->reset();
  if (!shutdown(**state)) exit_leaving_work(0);
  TLOG_INFO(kLogTarget, "shutdown complete");
  return 0;
}

}  // namespace talvora_offline_lib::startup
