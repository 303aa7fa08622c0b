/*
 * Brings the main window forward and silences meeting popups on request from the front end. The
 * command table's handlers are thin wrappers: each takes the window registry from the application
 * state, calls a plain function and returns null on success. Dismissals go into one process-wide
 * map of deadlines guarded by a mutex, because commands run as tasks while other code may read it.
 */
#include "desktop/window_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "desktop/window_layout.hpp"

namespace talvora_offline_lib::desktop {

void DismissedMeetingApps::dismiss(const std::string& label, Clock::time_point now) {
  // A clock near its end would wrap; such a dismissal is skipped rather than recorded wrongly.
  if (now > Clock::time_point::max() - kMeetingDismissal) return;
  std::lock_guard lock(mutex_);
  deadlines_[label] = now + kMeetingDismissal;
}

// The deadline itself no longer counts: a label dismissed at 0 s is quiet at 599 s and free at 600
// s. prune uses the same boundary.
bool DismissedMeetingApps::is_dismissed(const std::string& label, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(label);
  return it != deadlines_.end() && now < it->second;
}

void DismissedMeetingApps::prune(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(deadlines_, [&](const auto& entry) { return entry.second <= now; });
}

// Returns a copy, so callers can walk it without holding the lock.
std::map<std::string, DismissedMeetingApps::Clock::time_point> DismissedMeetingApps::snapshot() const {
  std::lock_guard lock(mutex_);
  return deadlines_;
}

DismissedMeetingApps& dismissed_meeting_apps() {
  static DismissedMeetingApps apps;
  return apps;
}

// Fails when the main window is missing, whereas show_main_window treats that as success and does
// not restore a minimised window.
Status activate_main_window(app::WindowRegistry* windows) {
  auto main = windows ? windows->window(app::kMainWindowLabel) : nullptr;
  if (!main) return err("main window not found");
  if (auto* restorable = dynamic_cast<RestorableWindow*>(main.get())) TRY(restorable->unminimize());
  TRY(main->show());
  TRY(main->set_focus());
  return {};
}

Status show_main_window(app::WindowRegistry* windows) {
  auto main = windows ? windows->window(app::kMainWindowLabel) : nullptr;
  if (!main) return {};
  TRY(main->show());
  TRY(main->set_focus());
  return {};
}

// The dismissal is recorded even if no popup window exists; without a label the popup is only
// hidden.
void dismiss_meeting_popup(app::WindowRegistry* windows, const std::optional<std::string>& label) {
  if (label) dismissed_meeting_apps().dismiss(*label);
  if (auto popup = windows ? windows->window(kMeetingPopupLabel) : nullptr) (void)popup->hide();
}

void register_window_commands(app::CommandTable& table) {
  using app::AppState;
  using app::CommandArgs;
  using app::Dispatch;
  using app::Json;
  table.add("activate_main_window", Dispatch::task, {}, [](const CommandArgs&, AppState& state) -> Result<Json> {
    TRY(activate_main_window(state.windows.get()));
    return Json(nullptr);
  });
  table.add("show_main_window", Dispatch::task, {}, [](const CommandArgs&, AppState& state) -> Result<Json> {
    TRY(show_main_window(state.windows.get()));
    return Json(nullptr);
  });
  table.add("dismiss_meeting_popup", Dispatch::task, {"label"},
            [](const CommandArgs& args, AppState& state) -> Result<Json> {
    auto label = TRY(args.get_optional<std::string>("label"));
    dismiss_meeting_popup(state.windows.get(), label);
    return Json(nullptr);
  });
}

}  // namespace talvora_offline_lib::desktop
