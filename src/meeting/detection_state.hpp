#pragma once
// Meeting detection's evidence and its decision. The watchers write what they see into the slots of
// one DetectionState (which meeting apps run, which of them record from the microphone, whether a
// microphone or camera is busy, the meeting of a browser tab); refresh_meeting_state merges that
// with the browser extension's status files, the user's snoozes and dismissals, and announces a
// meeting once (event `meeting-state-changed`, the popup shown) or withdraws it once.
//
// Each slot has its own lock, held only to copy or replace it. Transitions go through an atomic
// exchange of `announced`, so overlapping refreshes announce and withdraw exactly once.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace talvora_offline_lib::desktop {
class DismissedMeetingApps;
}

namespace talvora_offline_lib::meeting {

using MonoClock = std::chrono::steady_clock;

// How long evidence must be gone before an announcement is withdrawn.
inline constexpr std::chrono::seconds kAbsenceHold{15};
// How long an app must have used the microphone before it counts.
inline constexpr std::chrono::seconds kMicAppHold{2};
// How long a microphone or camera must have been busy before any running app counts (the rule for
// systems that cannot tell which app records).
inline constexpr std::chrono::seconds kDeviceHold{5};

struct MeetingStatePayload {
  bool detected = false;
  std::vector<std::string> apps;  // one label when detected; empty when withdrawn
  bool operator==(const MeetingStatePayload&) const = default;
};
nlohmann::ordered_json to_json(const MeetingStatePayload& payload);

// What announcing and withdrawing do outside detection.
class DetectionOutput {
 public:
  virtual ~DetectionOutput() = default;
  virtual void emit_state(const MeetingStatePayload& payload) = 0;
  virtual void show_popup() = 0;
  virtual void hide_popup() = 0;
};

struct RefreshInputs;

class DetectionState {
 public:
  struct Clocks {
    std::function<MonoClock::time_point()> mono;  // empty: steady_clock
    util::Clock wall;                             // empty: the system clock
  };
  DetectionState() = default;
  explicit DetectionState(Clocks clocks) : clocks_(std::move(clocks)) {}

  MonoClock::time_point mono_now() const { return clocks_.mono ? clocks_.mono() : MonoClock::now(); }
  util::SystemTime wall_now() const { return util::now(clocks_.wall); }

  // ---- switches
  std::atomic<bool> enabled{true};     // the `meeting_detection` setting
  std::atomic<bool> announced{false};  // a meeting is announced and not yet withdrawn
  // Whether the system tells which app records from the microphone (it does here); when false any
  // running app counts once a device has been busy for a while.
  std::atomic<bool> per_app_audio_known{true};

  // ---- evidence slots, each behind its own lock
  std::set<std::string> running_apps() const;
  // Replaces the set; gives the previous one.
  std::set<std::string> set_running_apps(std::set<std::string> labels);

  std::atomic<bool> mic_in_use{false};
  std::atomic<bool> camera_in_use{false};
  std::optional<MonoClock::time_point> device_in_use_since() const;
  // Starts the busy stretch when a device is in use and none runs; ends it when none is in use.
  void note_device_use(bool in_use, MonoClock::time_point now);

  std::map<std::string, MonoClock::time_point> mic_apps_since() const;
  // Keeps the labels found (with their first instant), adds new ones at `now`, drops the rest.
  void note_mic_apps(const std::set<std::string>& labels, MonoClock::time_point now);

  std::optional<std::string> browser_meeting_label() const;
  void set_browser_meeting_label(std::optional<std::string> label);

  // The labels never offered (the `meeting_snoozed_apps` setting); replaced whole.
  void set_snoozed_apps(const std::vector<std::string>& labels);
  std::set<std::string> snoozed_apps() const;

 private:
  friend void refresh_meeting_state(DetectionState&, DetectionOutput&, const RefreshInputs&);
  Clocks clocks_;
  mutable std::mutex running_mutex_;
  std::set<std::string> running_;
  mutable std::mutex device_mutex_;
  std::optional<MonoClock::time_point> device_since_;
  mutable std::mutex mic_mutex_;
  std::map<std::string, MonoClock::time_point> mic_since_;
  mutable std::mutex browser_mutex_;
  std::optional<std::string> browser_label_;
  mutable std::mutex snoozed_mutex_;
  std::set<std::string> snoozed_;
  std::mutex absent_mutex_;
  std::optional<MonoClock::time_point> absent_since_;
};

// What a refresh reads besides the slots.
struct RefreshInputs {
  std::filesystem::path support_dir;                          // the extension status files
  desktop::DismissedMeetingApps* dismissed = nullptr;         // none: nothing is dismissed
  std::function<bool()> recording_in_progress;                // none: nothing records
};

// Decides and announces: see the file comment. Never fails; nothing is logged.
void refresh_meeting_state(DetectionState& state, DetectionOutput& output, const RefreshInputs& inputs);

// Withdraws an announcement at once (detection switched off, the last meeting app quit): one
// {detected: false} and the popup hidden, only when a meeting was announced.
void withdraw_now(DetectionState& state, DetectionOutput& output);

}  // namespace talvora_offline_lib::meeting
