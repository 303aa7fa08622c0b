/*
 * Holds the slots that the scan, the device look, the browser watcher and the settings write, and
 * decides from them whether a meeting is shown. refresh_meeting_state copies the slots into an
 * Evidence, lists the candidates, and then announces one or withdraws after a hold. The atomic
 * announced flag makes each change of state go out once, whichever thread brings it about. Most
 * slots have a mutex of their own, and the getters return copies, so no caller works on shared
 * data after the lock is gone.
 */
#include "meeting/detection_state.hpp"

#include <nlohmann/json.hpp>

#include "desktop/window_commands.hpp"
#include "meeting/meeting_apps.hpp"
#include "meeting/status_files.hpp"

namespace talvora_offline_lib::meeting {
namespace {

using Duration = MonoClock::duration;

// A start later than `now` counts as zero, as another thread may stamp a slot after the refresh
// has read its clock.
Duration elapsed_since(MonoClock::time_point since, MonoClock::time_point now) {
  return now > since ? now - since : Duration::zero();
}

struct Candidate {
  std::string app_label;
  std::string meeting_label;
};

// Everything a refresh decides on, copied slot by slot.
struct Evidence {
  std::vector<std::pair<std::string, bool>> running;  // label, is a browser
  std::map<std::string, Duration> mic_apps;
  bool mic = false;
  bool camera = false;
  std::optional<std::string> browser_label;
  std::optional<std::string> extension_label;
  bool per_app_audio = true;
  std::set<std::string> snoozed;
  std::map<std::string, MonoClock::time_point> dismissed;
  Duration device_elapsed = Duration::zero();
  MonoClock::time_point now;

  // A snooze has no end here, while a dismissal stores its end time and stops counting once `now`
  // reaches it.
  bool suppressed(const std::string& label) const {
    if (snoozed.contains(label)) return true;
    auto it = dismissed.find(label);
    return it != dismissed.end() && it->second > now;
  }
  bool mic_app_qualifies(const std::string& label) const {
    auto it = mic_apps.find(label);
    return it != mic_apps.end() && it->second > kMicAppHold;
  }
};

}  // namespace

nlohmann::ordered_json to_json(const MeetingStatePayload& payload) {
  return {{"detected", payload.detected}, {"apps", payload.apps}};
}

std::set<std::string> DetectionState::running_apps() const {
  std::lock_guard lock(running_mutex_);
  return running_;
}

std::set<std::string> DetectionState::set_running_apps(std::set<std::string> labels) {
  std::lock_guard lock(running_mutex_);
  std::swap(running_, labels);
  return labels;
}

std::optional<MonoClock::time_point> DetectionState::device_in_use_since() const {
  std::lock_guard lock(device_mutex_);
  return device_since_;
}

void DetectionState::note_device_use(bool in_use, MonoClock::time_point now) {
  std::lock_guard lock(device_mutex_);
  if (!in_use) {
    device_since_.reset();
  } else if (!device_since_) {
    // Only the first use is stamped; restamping on each tick would keep the elapsed time near zero
    // and the hold would never pass.
    device_since_ = now;
  }
}

std::map<std::string, MonoClock::time_point> DetectionState::mic_apps_since() const {
  std::lock_guard lock(mic_mutex_);
  return mic_since_;
}

void DetectionState::note_mic_apps(const std::set<std::string>& labels, MonoClock::time_point now) {
  std::lock_guard lock(mic_mutex_);
  // Labels no longer recording go first; try_emplace then leaves the start times of the others
  // untouched and stamps only new ones.
  std::erase_if(mic_since_, [&](const auto& entry) { return !labels.contains(entry.first); });
  for (const auto& label : labels) mic_since_.try_emplace(label, now);
}

std::optional<std::string> DetectionState::browser_meeting_label() const {
  std::lock_guard lock(browser_mutex_);
  return browser_label_;
}

void DetectionState::set_browser_meeting_label(std::optional<std::string> label) {
  std::lock_guard lock(browser_mutex_);
  browser_label_ = std::move(label);
}

void DetectionState::set_snoozed_apps(const std::vector<std::string>& labels) {
  std::set<std::string> next(labels.begin(), labels.end());
  std::lock_guard lock(snoozed_mutex_);
  snoozed_ = std::move(next);
}

std::set<std::string> DetectionState::snoozed_apps() const {
  std::lock_guard lock(snoozed_mutex_);
  return snoozed_;
}

void withdraw_now(DetectionState& state, DetectionOutput& output) {
  if (state.announced.exchange(false)) {
    output.emit_state({false, {}});
    output.hide_popup();
  }
}

void refresh_meeting_state(DetectionState& state, DetectionOutput& output, const RefreshInputs& inputs) {
  if (!state.enabled.load()) {
    withdraw_now(state, output);
    return;
  }

  Evidence ev;
  ev.now = state.mono_now();
  for (const auto& label : state.running_apps()) ev.running.emplace_back(label, is_browser_label(label));
  for (const auto& [label, since] : state.mic_apps_since()) ev.mic_apps.emplace(label, elapsed_since(since, ev.now));
  ev.mic = state.mic_in_use.load(std::memory_order_relaxed);
  ev.camera = state.camera_in_use.load(std::memory_order_relaxed);
  {
    // Held while the files are read, so the tab watcher's next label waits for this snapshot.
    std::lock_guard browser(state.browser_mutex_);
    // Read directly, because browser_meeting_label() would lock the same mutex again. The getters
    // below take their own locks inside this one, so code holding one of those must not go on to
    // take browser_mutex_.
    ev.browser_label = state.browser_label_;
    if (!inputs.support_dir.empty()) ev.extension_label = extension_meeting_label(inputs.support_dir, state.wall_now());
    ev.per_app_audio = state.per_app_audio_known.load();
    ev.snoozed = state.snoozed_apps();
    if (inputs.dismissed) {
      inputs.dismissed->prune(ev.now);
      ev.dismissed = inputs.dismissed->snapshot();
    }
    if (auto since = state.device_in_use_since()) ev.device_elapsed = elapsed_since(*since, ev.now);
  }

  std::vector<Candidate> candidates;
  // A tab's label takes precedence over the extension's. Browsers are listed before other apps, so
  // a browser meeting is also the first choice for the announcement.
  const auto& meeting_label = ev.browser_label ? ev.browser_label : ev.extension_label;
  if (meeting_label) {
    for (const auto& [label, browser] : ev.running) {
      if (!browser) continue;
      // When per-app audio is known, a meeting tab alone is not enough: the browser itself must
      // have recorded for longer than the hold.
      if (ev.per_app_audio && !ev.mic_app_qualifies(label)) continue;
      candidates.push_back({label, *meeting_label});
    }
  }
  const bool device_busy = (ev.mic || ev.camera) && ev.device_elapsed > kDeviceHold;
  for (const auto& [label, browser] : ev.running) {
    if (browser) continue;
    // Without per-app audio any busy device vouches for every running non-browser app, as nothing
    // tells which of them uses it.
    if (ev.per_app_audio ? !ev.mic_app_qualifies(label) : !device_busy) continue;
    candidates.push_back({label, label});
  }

  if (candidates.empty()) {
    Duration absent;
    {
      std::lock_guard lock(state.absent_mutex_);
      // Only the first empty refresh sets the start, so the absence is measured over the whole
      // gap.
      if (!state.absent_since_) state.absent_since_ = ev.now;
      absent = elapsed_since(*state.absent_since_, ev.now);
    }
    if (absent < kAbsenceHold) return;
    // The start of the absence is kept during a recording, so the first refresh after it ends can
    // withdraw without a new hold.
    if (inputs.recording_in_progress && inputs.recording_in_progress()) return;
    withdraw_now(state, output);
    return;
  }

  const Candidate* chosen = nullptr;
  for (const auto& c : candidates) {
    if (!ev.suppressed(c.app_label) && !ev.suppressed(c.meeting_label)) {
      chosen = &c;
      break;
    }
  }
  {
    // Suppressed candidates still count as presence: snoozing an app stops a new popup but does
    // not start the absence hold for one already announced.
    std::lock_guard lock(state.absent_mutex_);
    state.absent_since_.reset();
  }
  if (!chosen) return;
  // While a meeting stays announced, a different candidate neither replaces its label nor shows
  // the popup again.
  if (!state.announced.exchange(true)) {
    output.emit_state({true, {chosen->meeting_label}});
    output.show_popup();
  }
}

}  // namespace talvora_offline_lib::meeting
