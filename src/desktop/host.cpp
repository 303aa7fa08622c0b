#include "desktop/host.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/pending.hpp"
#include "app/run_events.hpp"
#include "app/startup_failure.hpp"
#include "desktop/compositing.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/host_internal.hpp"
#include "desktop/media.hpp"
#include "desktop/opener.hpp"
#include "desktop/single_instance.hpp"
#include "settings/app_settings.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";
constexpr std::string_view kAppLogTarget = "talvora_offline_lib";

app::RunEventContext run_context(app::AppState& state) {
  return app::RunEventContext{*state.pending_open_files, *state.pending_job_links, *state.events, state.windows.get(),
                              {}};
}

gboolean on_termination_signal(gpointer data) {
  TLOG_INFO(kLogTarget, "termination signal received");
  static_cast<Host*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path() / "resources";
}

void build_windows(Host& host) {
  auto main = create_window(host, kMainWindow);
  accept_file_drops(main);
  host.windows->add(main);
  auto popup = create_window(host, kMeetingPopup);
  host.windows->add(popup);
  place_small_window(*popup);

  auto widget = create_window(host, kDictationWidget);
  host.windows->add(widget);
  TLOG_INFO(kAppLogTarget, "dictation widget window created (initially hidden)");
  place_small_window(*widget);
  // Shown once so the window system has mapped it before dictation needs it instantly.
  gtk_widget_show(GTK_WIDGET(widget->gtk_window()));
  gtk_widget_hide(GTK_WIDGET(widget->gtk_window()));
}

// Ends the back end while the loop's queue keeps being served, so work that waits for the main
// thread during shutdown still finishes.
// Answers whether the back end ended everything it ran.
bool shut_down_back_end(const BackEnd& back_end, app::AppState& state) {
  std::atomic<bool> done{false};
  bool complete = true;
  std::thread worker([&] {
    complete = back_end.stop(state);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return complete;
}

[[noreturn]] void restart_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  TLOG_INFO(kLogTarget, "restarting");
  log::flush_for(std::chrono::seconds(2));
  ::execv("/proc/self/exe", argv.data());
  TLOG_ERROR(kLogTarget, "restart failed", {"error", std::strerror(errno)});
  log::flush_for(std::chrono::seconds(2));
  std::_Exit(1);
}

}  // namespace

void Host::request_exit(int code) {
  if (quitting) return;
  quitting = true;
  exit_code = code;
  // A recording still running is finalised by the back end's stop, off this thread and within the
  // quit's grace: a recorder that does not answer must not freeze the window.
  gtk_main_quit();
}

bool open_display() {
  static const bool ok = [] {
    // The web views render in their own processes; no need for the toolkit's accessibility bus.
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

void log_boot_settings(const std::filesystem::path& data_dir) {
  const auto boot = settings::load_boot_settings(data_dir);
  TLOG_INFO(kAppLogTarget, "boot settings loaded for plugin gating", {"auto_update_enabled", boot.auto_update_enabled},
            {"app_data_dir", data_dir});
  TLOG_INFO(kAppLogTarget, "updater plugin NOT registered — no update channel on this platform",
            {"auto_update_enabled", boot.auto_update_enabled});
}

bool hand_over_to_running_instance(const std::filesystem::path& data_dir, std::span<const std::string> args) {
  const auto handover = handover_from_args(args);
  auto forwarded = forward_to_running_instance(data_dir / kInstanceSocketName, handover);
  if (!forwarded) {
    TLOG_WARN(kLogTarget, "could not reach the running instance", {"error", forwarded.error()});
    return false;
  }
  if (*forwarded) {
    TLOG_INFO(kLogTarget, "handed over to the running instance", {"files", handover.files.size()},
              {"urls", handover.urls.size()});
  }
  return *forwarded;
}

int run_desktop_host(const std::filesystem::path& data_dir, std::vector<std::string> args, BackEnd back_end) {
  gui::mark_main_thread();
  Host host;
  host.args = std::move(args);
  host.resource_dir = resource_dir();
  host.windows = std::make_shared<HostWindows>();

  auto events = std::make_shared<app::FanOutEventSink>();
  events->add(std::make_shared<WindowEventSink>(host.windows));
  const bool background = std::ranges::find(host.args, "--background") != host.args.end();

  auto state = back_end.start(host.windows, events);
  if (!state) {
    // Another instance may have taken the data folder a moment before its socket was up.
    const bool instance_running = state.error().kind == app::StartupError::Kind::instance_running;
    for (int i = 0; i < 20 && instance_running; ++i) {
      if (hand_over_to_running_instance(data_dir, host.args)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    app::show_fatal_startup_dialog(state.error().text);
  }
  host.state = *state;
  // The page plays only what a command handed out for a job; the media scheme consults these grants.
  host.state->media_access = media_grants();
  host.state->file_opener = system_file_opener();

  // TALVORA_MEDIA_SERVER=0 leaves the loopback server off, as when it cannot start: the page then
  // says playback is unavailable.
  const char* media_server_switch = std::getenv("TALVORA_MEDIA_SERVER");
  if (media_server_switch && std::string_view(media_server_switch) == "0") {
    TLOG_INFO(kLogTarget, "media server turned off: playback is unavailable");
  } else if (auto server = MediaServer::start(media_grants())) {
    host.media_server = std::move(*server);
  } else {
    TLOG_WARN(kLogTarget, "no media server: playback is unavailable", {"error", server.error()});
  }
  host.web_context = make_web_context(data_dir, host.media_server ? host.media_server->origin() : std::string());
  const char* no_compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  const auto compositing = choose_compositing(
      no_compositing ? std::optional<std::string_view>(no_compositing) : std::nullopt, has_render_node());
  host.composite = compositing.composite;
  TLOG_INFO(kLogTarget, compositing.composite ? "windows composite their pages" : "windows paint without compositing",
            {"reason", std::string(compositing.reason)});
  host.automation = automation_requested();
  if (host.automation) allow_automation(host);
  build_windows(host);
  create_tray(host);
  gui::set_loop_running(true);

  auto server = serve_second_starts(host.state, [](std::function<void()> accept) { (void)gui::post(std::move(accept)); });
  if (!server) TLOG_WARN(kLogTarget, "second starts cannot hand over to this one", {"error", server.error()});

  if (!background) {
    if (auto main = host.windows->host_window(app::kMainWindowLabel)) (void)main->show();
  }
  // Links on our own command line are handled like those a later start hands over; files named
  // there are already queued by setup.
  if (auto urls = handover_from_args(host.args).urls; !urls.empty()) app::handle_opened_urls(run_context(*host.state), urls);

  const guint term = g_unix_signal_add(SIGTERM, on_termination_signal, &host);
  const guint intr = g_unix_signal_add(SIGINT, on_termination_signal, &host);
  TLOG_INFO(kLogTarget, "desktop host running", {"background", background});
  gtk_main();

  g_source_remove(term);
  g_source_remove(intr);
  if (server) server->reset();
  gui::set_loop_running(false);
  for (const auto& window : host.windows->all()) {
    if (window->alive()) gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
  }
  app::handle_run_event(run_context(*host.state), app::ExitEvent{});
  const bool complete = shut_down_back_end(back_end, *host.state);
  if (host.media_server) host.media_server->stop();
  if (!complete) {
    // What was left behind still uses the state and the windows' queue: nothing is torn down.
    if (host.restart) restart_process(host.args);
    TLOG_INFO(kLogTarget, "desktop host stopped with work left behind", {"exit_code", host.exit_code});
    log::flush_for(std::chrono::seconds(2));
    std::_Exit(host.exit_code);
  }

  for (const auto& window : host.windows->all()) {
    GtkWidget* widget = window->alive() ? GTK_WIDGET(window->gtk_window()) : nullptr;
    window->detach();
    if (widget) gtk_widget_destroy(widget);
  }
  gui::drain();
  g_object_unref(host.web_context);
  host.web_context = nullptr;
  TLOG_INFO(kLogTarget, "desktop host stopped", {"exit_code", host.exit_code});
  if (host.restart) restart_process(host.args);
  return host.exit_code;
}

}  // namespace talvora_offline_lib::desktop
