#pragma once
// Reactions to the application-level events of the desktop event loop: files and links handed over
// by the system, the application being opened again while it runs, and exit. The desktop host
// calls handle_run_event on the main thread; each reaction finishes before it returns.
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/event_sink.hpp"
#include "app/pending.hpp"
#include "app/windows.hpp"

namespace talvora_offline_lib::app {

struct AppState;

inline constexpr std::string_view kOpenFilesEvent = "open-files";
inline constexpr std::string_view kOpenJobLinkEvent = "open-job-link";
inline constexpr std::string_view kPendingNoticesEvent = "pending-notices";

// What the reactions act on. The queues and the sink are the registered state objects.
struct RunEventContext {
  PendingOpenFiles& open_files;
  PendingJobLinks& job_links;
  EventSink& events;
  WindowRegistry* windows = nullptr;  // none in headless runs: nothing to bring forward
  // Finalises and ingests a recording in progress; returns at once when there is none. Empty while
  // nothing can record.
  std::function<void()> finalize_recording_on_exit;
};

// The context over the registered state (pending queues, event sink, windows). The state must
// outlive the context.
RunEventContext run_event_context(AppState& state);

struct ExitRequestedEvent {};
struct ExitEvent {};
struct OpenedUrlsEvent {
  std::vector<std::string> urls;  // as the system delivered them
};
struct ReopenEvent {};
struct OtherRunEvent {};  // window, webview, menu and tray events: handled elsewhere
using RunEvent = std::variant<ExitRequestedEvent, ExitEvent, OpenedUrlsEvent, ReopenEvent, OtherRunEvent>;

void handle_run_event(const RunEventContext& ctx, const RunEvent& event);

// Files first (queued, window brought forward, `open-files`), then job links (the same with
// `open-job-link`). URLs of other schemes are skipped; a morvane URL that is not a job link is
// logged and dropped.
void handle_opened_urls(const RunEventContext& ctx, std::span<const std::string> urls);

// Queues the paths (each string once), brings the main window forward and emits `open-files`.
// With no paths it does nothing at all.
void accept_opened_files(const RunEventContext& ctx, std::span<const std::string> paths);

// Files named on the command line (program path first) wait for the front end like files opened
// from the system: arguments starting with "-" and those that are not regular files are skipped.
void accept_command_line_files(const RunEventContext& ctx, std::span<const std::string> args);

// Shows the main window when it is hidden and focuses it.
void handle_reopen(const RunEventContext& ctx);

// Waits for a recording in progress to be finalised; the exit itself is not held up otherwise.
void handle_exit_requested(const RunEventContext& ctx);

// Kills every child process still registered. Returns how many there were.
std::size_t handle_exit();

// Tells the user something that may come before any window listens (work done at start-up): the
// text waits in `pending` for the window to take and the `pending-notices` signal says it is there.
// Either may be missing in a test's state; then only what is there is used.
void post_pending_notice(PendingNotices* pending, EventSink* events, const std::string& text);

}  // namespace talvora_offline_lib::app
