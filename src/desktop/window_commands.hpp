#pragma once
// The front end's window commands: bring the main window forward (`activate_main_window`,
// `show_main_window`) and dismiss the meeting popup for a while (`dismiss_meeting_popup`). They only
// post requests to the windows (app::WindowRegistry in AppState) and never wait for them to take
// effect.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/windows.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::desktop {

// A window that can also be restored from the minimised state. Windows of the desktop host are;
// other registries' windows are simply not restored.
class RestorableWindow : public app::AppWindow {
 public:
  virtual Status unminimize() = 0;
};

// How long a dismissed meeting label stays quiet.
inline constexpr std::chrono::seconds kMeetingDismissal{600};

// Meeting labels the user dismissed, each with the monotonic time until which detection must not
// offer the popup again for it. Kept in memory only: a restart forgets them.
class DismissedMeetingApps {
 public:
  using Clock = std::chrono::steady_clock;
  // Records `label` until now + kMeetingDismissal (a later dismissal replaces the deadline).
  void dismiss(const std::string& label, Clock::time_point now = Clock::now());
  bool is_dismissed(const std::string& label, Clock::time_point now = Clock::now()) const;
  // Drops the labels whose deadline has passed.
  void prune(Clock::time_point now = Clock::now());
  std::map<std::string, Clock::time_point> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> deadlines_;
};

// The process-wide map that `dismiss_meeting_popup` fills and meeting detection reads.
DismissedMeetingApps& dismissed_meeting_apps();

// Bodies, for the command table and for tests.
Status activate_main_window(app::WindowRegistry* windows);
Status show_main_window(app::WindowRegistry* windows);
void dismiss_meeting_popup(app::WindowRegistry* windows, const std::optional<std::string>& label);

// Registers `activate_main_window`, `show_main_window` and `dismiss_meeting_popup` (tasks).
void register_window_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::desktop
