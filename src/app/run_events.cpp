/*
 * Turns events of the desktop loop into queued work, window changes and exit steps.
 * `handle_run_event` picks the reaction by the event's type; opened files and links are first
 * added to the queues, then the main window is brought forward, then a signal without data tells
 * the front end to collect. That order matters, because a listener may take the queue as soon as
 * the signal arrives. The reactions own no state: they work through the references and pointers in
 * `RunEventContext`.
 */
#include "app/run_events.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/links.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace talvora_offline_lib::app {
namespace {

constexpr std::string_view kAppLogTarget = "talvora_offline_lib";
constexpr std::string_view kSidecarLogTarget = "talvora_offline_lib::util::sidecar";

// Signals carry no data: the front end collects the queue with a take command.
void emit_signal(EventSink& events, std::string_view name, std::string_view log_target) {
  // The message outlives the try block so that both handlers share one warning. The exception
  // stops here; what was queued before the signal stays queued for a later take.
  std::string error;
  try {
    events.emit(name, nullptr);
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  TLOG_WARN(log_target, fmt::format("failed to emit {}: {}", name, error));
}

// Shown when hidden (or when we cannot tell), then focused. Not un-minimised. Failures are not
// worth a line here: the user can still reach the window.
void bring_main_window_forward(const RunEventContext& ctx) {
  if (!ctx.windows) return;
  auto window = ctx.windows->window(kMainWindowLabel);
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible || !*visible) (void)window->show();
  (void)window->set_focus();
}

}  // namespace

RunEventContext run_event_context(AppState& state) {
  // The queues and the sink are dereferenced here, so they must already exist; a null `windows` is
  // passed on as it is. Whether a finaliser exists is tested now, while its three-second deadline
  // is counted from the moment the callback runs.
  return RunEventContext{.open_files = *state.pending_open_files,
                         .job_links = *state.pending_job_links,
                         .events = *state.events,
                         .windows = state.windows.get(),
                         .finalize_recording_on_exit = state.finalize_recording
                                                           ? std::function<void()>([&state] {
                                                               // As the shutdown's grace bounds it.
                                                               state.finalize_recording(
                                                                   "exit", util::runtime::deadline_in(std::chrono::seconds(3)));
                                                             })
                                                           : std::function<void()>()};
}

void accept_command_line_files(const RunEventContext& ctx, std::span<const std::string> args) {
  accept_opened_files(ctx, command_line_files(args));
}

void accept_opened_files(const RunEventContext& ctx, std::span<const std::string> paths) {
  // `handle_opened_urls` relies on this for a batch that holds only links: no file signal and no
  // file log line.
  if (paths.empty()) return;
  TLOG_INFO(kOpenWithLogTarget, "files handed over by the OS", {"count", paths.size()});
  ctx.open_files.add(paths);
  bring_main_window_forward(ctx);
  emit_signal(ctx.events, kOpenFilesEvent, kOpenWithLogTarget);
}

void handle_opened_urls(const RunEventContext& ctx, std::span<const std::string> urls) {
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    if (auto path = file_url_to_path(url)) paths.push_back(std::move(*path));
  }
  accept_opened_files(ctx, paths);

  std::vector<JobLink> links;
  for (const auto& url : urls) {
    if (url_scheme(url) != kLinkScheme) continue;
    if (auto link = parse_job_link(url)) {
      links.push_back(std::move(*link));
    } else {
      TLOG_INFO(kOpenLinkLogTarget, "ignored an morvane:// link that is not a job link");
    }
  }
  if (links.empty()) return;
  for (const auto& link : links) {
    TLOG_INFO(kOpenLinkLogTarget, "morvane:// job link queued", {"job_id", link.job_id}, {"seconds", link.seconds});
  }
  ctx.job_links.add(links);
  bring_main_window_forward(ctx);
  emit_signal(ctx.events, kOpenJobLinkEvent, kOpenLinkLogTarget);
}

void handle_reopen(const RunEventContext& ctx) {
  auto window = ctx.windows ? ctx.windows->window(kMainWindowLabel) : nullptr;
  if (!window) {
    TLOG_WARN(kAppLogTarget, "Dock reopen: main window missing from registry — was it destroyed?");
    return;
  }
  auto visible = window->is_visible();
  if (!visible || !*visible) {
    if (auto shown = window->show(); !shown) {
      TLOG_WARN(kAppLogTarget, fmt::format("Dock reopen: failed to show main window: {}", shown.error()));
    }
  }
  // Focus is tried even when showing failed, and each failure gets its own warning.
  if (auto focused = window->set_focus(); !focused) {
    TLOG_WARN(kAppLogTarget, fmt::format("Dock reopen: failed to focus main window: {}", focused.error()));
  }
}

void handle_exit_requested(const RunEventContext& ctx) {
  // The exit goes ahead whatever finalisation reports; its failures are logged where they happen.
  if (!ctx.finalize_recording_on_exit) return;
  // An exception from the callback must not escape, or it would pass through `handle_run_event` to
  // its caller.
  try {
    ctx.finalize_recording_on_exit();
  } catch (const std::exception& e) {
    TLOG_ERROR(kAppLogTarget, "recording finalisation at exit failed", {"error", e.what()});
  } catch (...) {
    TLOG_ERROR(kAppLogTarget, "recording finalisation at exit failed", {"error", "unknown error"});
  }
}

std::size_t handle_exit() {
  const std::size_t killed = util::ChildRegistry::instance().kill_all();
  if (killed > 0) TLOG_INFO(kSidecarLogTarget, "stopped ffmpeg children still running at exit", {"killed", killed});
  return killed;
}

void handle_run_event(const RunEventContext& ctx, const RunEvent& event) {
  // The branch is chosen at compile time for each alternative. `OtherRunEvent` matches none and
  // does nothing; a new alternative without a branch would compile and be ignored in the same way.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ExitRequestedEvent>) {
          handle_exit_requested(ctx);
        } else if constexpr (std::is_same_v<E, ExitEvent>) {
          handle_exit();
        } else if constexpr (std::is_same_v<E, OpenedUrlsEvent>) {
          handle_opened_urls(ctx, e.urls);
        } else if constexpr (std::is_same_v<E, ReopenEvent>) {
          handle_reopen(ctx);
        }
      },
      event);
}

void post_pending_notice(PendingNotices* pending, EventSink* events, const std::string& text) {
  // A one-element span over `text` is enough because `add` copies the string before it returns.
  if (pending) pending->add(std::span(&text, 1));
  if (events) emit_signal(*events, kPendingNoticesEvent, "talvora_offline_lib::app");
}

}  // namespace talvora_offline_lib::app
