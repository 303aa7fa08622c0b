/*
 * Turns what the probe sees of processes, sound inputs and cameras into slots of the shared
 * DetectionState, then lets refresh_meeting_state decide whether to announce or withdraw a
 * meeting. A tick keeps a fixed order, scan when due, device look, refresh, so that the decision
 * sees the latest findings. The scan leaves its process list and install folders under
 * scan_mutex_, and the device look matches recording processes against them. A second thread runs
 * the browser watcher on the same state, and the scan tells it whether a browser is in front.
 */
#include "meeting/detection.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "app/event_sink.hpp"
#include "app/windows.hpp"
#include "desktop/window_commands.hpp"
#include "meeting/meeting_apps.hpp"
#include "meeting_ingest/capture_slot.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::meeting {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::meeting::detection";

// The constructor falls back to this when given a null probe, so the ticks need no null checks.
// Its missing audio answer counts as an idle microphone.
class NoMeetingProbe final : public platform::MeetingProbe {
 public:
  std::vector<platform::ProcessInfo> processes() override { return {}; }
  std::optional<platform::ProcessInfo> process(int) override { return std::nullopt; }
  std::optional<std::vector<platform::AudioInput>> audio_inputs() override { return std::nullopt; }
  bool camera_in_use() override { return false; }
  std::optional<int> active_window_pid() override { return std::nullopt; }
};

class AppOutput final : public DetectionOutput {
 public:
  AppOutput(std::shared_ptr<app::EventSink> events, std::shared_ptr<app::WindowRegistry> windows)
      : events_(std::move(events)), windows_(std::move(windows)) {}
  void emit_state(const MeetingStatePayload& payload) override {
    if (events_) events_->emit("meeting-state-changed", to_json(payload));
  }
  void show_popup() override {
    TLOG_INFO(kLogTarget, "meeting detected: offering the meeting popup");
    if (auto popup = windows_ ? windows_->window(app::kMeetingPopupLabel) : nullptr) (void)popup->show();
  }
  void hide_popup() override {
    if (auto popup = windows_ ? windows_->window(app::kMeetingPopupLabel) : nullptr) (void)popup->hide();
  }

 private:
  std::shared_ptr<app::EventSink> events_;
  std::shared_ptr<app::WindowRegistry> windows_;
};

// The folder a meeting app is installed in, for recognising its helper processes; a shared program
// folder (…/bin/) would claim every program in it, so it counts as none.
std::optional<std::string> install_dir(const std::string& exe_path) {
  // "/opt/foo/foo" gives "/opt/foo/", while "/usr/bin/foo" and "/foo" give none. The trailing
  // slash stays because callers match by prefix: without it "/opt/foo" would also claim
  // "/opt/foobar/x".
  const auto slash = exe_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string dir = exe_path.substr(0, slash + 1);
  if (dir.ends_with("/bin/") || dir.ends_with("/sbin/")) return std::nullopt;
  return dir;
}

}  // namespace

// browser_ is built from the member state_, since the parameter has been moved from by then;
// state_ must therefore stay declared before browser_.
MeetingDetection::MeetingDetection(std::shared_ptr<DetectionState> state, std::shared_ptr<platform::MeetingProbe> probe,
                                   std::shared_ptr<DetectionOutput> output, RefreshInputs inputs,
                                   std::shared_ptr<TabAddressSource> tabs)
    : state_(std::move(state)),
      probe_(probe ? std::move(probe) : std::make_shared<NoMeetingProbe>()),
      output_(std::move(output)),
      inputs_(std::move(inputs)),
      browser_(state_, std::move(tabs)) {}

void MeetingDetection::scan_processes() {
  std::vector<AppProcess> apps;
  std::vector<std::pair<std::string, std::string>> dirs;
  std::set<std::string> labels;
  probe_->for_each_process([&](const platform::ProcessInfo& p) {
    auto row = meeting_app_for_executable(p.exe_name);
    if (!row) return;
    apps.push_back({p.pid, std::string(row->label), row->is_browser});
    labels.emplace(row->label);
    if (auto dir = install_dir(p.exe_path)) dirs.emplace_back(std::move(*dir), std::string(row->label));
  });
  const auto active = probe_->active_window_pid();
  bool browser_front = false;
  for (const auto& a : apps) {
    if (active && a.pid == *active) browser_front = a.is_browser;
  }
  {
    // The probing above runs without the lock; the lists and their time stamp are then replaced
    // together, so a reader never pairs new processes with old folders.
    std::lock_guard lock(scan_mutex_);
    app_processes_ = std::move(apps);
    install_dirs_ = std::move(dirs);
    last_scan_ = state_->mono_now();
  }
  browser_.set_browser_frontmost(browser_front);
  // The setter hands back the previous set, which shows below whether this scan is the one that
  // lost the last app.
  const auto before = state_->set_running_apps(labels);
  // The last meeting app quit: withdraw now, without the hold and whatever is recording.
  if (labels.empty() && !before.empty()) withdraw_now(*state_, *output_);
}

void MeetingDetection::detect_apps_using_mic_or_camera() {
  const auto inputs = probe_->audio_inputs();
  bool mic = false;
  if (inputs) {
    for (const auto& in : *inputs) mic = mic || !in.from_monitor;
  }
  const bool camera = probe_->camera_in_use();
  state_->mic_in_use.store(mic, std::memory_order_relaxed);
  state_->camera_in_use.store(camera, std::memory_order_relaxed);
  const auto now = state_->mono_now();
  // Microphone and camera share one clock: if the camera stays on while the microphone closes, the
  // time in use keeps running.
  state_->note_device_use(mic || camera, now);

  std::set<std::string> users;
  std::vector<AppProcess> apps;
  std::vector<std::pair<std::string, std::string>> dirs;
  // The scan's findings are copied only when some process records from a microphone.
  const bool recording =
      inputs && std::ranges::any_of(*inputs, [](const auto& in) { return !in.from_monitor && in.pid > 0; });
  if (recording) {
    std::lock_guard lock(scan_mutex_);
    apps = app_processes_;
    dirs = install_dirs_;
  }
  if (recording && !apps.empty()) {
    auto label_of_pid = [&](int pid) -> const std::string* {
      for (const auto& a : apps) {
        if (a.pid == pid) return &a.label;
      }
      return nullptr;
    };
    // Three matches are tried in turn: the process itself, its parent, then its install folder.
    // With the app as pid 100 in /opt/foo/, a helper whose parent is 100 matches by parent, and a
    // helper started by that helper matches by its path under /opt/foo/. A process that has
    // already gone is skipped.
    for (const auto& in : *inputs) {
      if (in.from_monitor || in.pid <= 0) continue;
      if (const auto* label = label_of_pid(in.pid)) {
        users.insert(*label);
        continue;
      }
      auto proc = probe_->process(in.pid);
      if (!proc) continue;
      if (const auto* label = label_of_pid(proc->ppid)) {
        users.insert(*label);
        continue;
      }
      for (const auto& [dir, label] : dirs) {
        if (!proc->exe_path.empty() && proc->exe_path.starts_with(dir)) {
          users.insert(label);
          break;
        }
      }
    }
  }
  // This runs even with an empty set: an app missing from one look loses its start time, and its
  // hold begins anew when it returns.
  state_->note_mic_apps(users, now);
}

void MeetingDetection::refresh() { refresh_meeting_state(*state_, *output_, inputs_); }

void MeetingDetection::tick() {
  bool due = false;
  {
    std::lock_guard lock(scan_mutex_);
    // The stamp is taken near the end of a scan, so a tick 2 s after the scanning tick began can
    // find only 1.99 s elapsed and leave the scan to the next tick. The lock is released before
    // scan_processes(), which takes it itself.
    due = !last_scan_ || state_->mono_now() - *last_scan_ >= kProcessScanInterval;
  }
  if (due) scan_processes();
  detect_apps_using_mic_or_camera();
  refresh();
  ++ticks_done_;
}

void MeetingDetection::run(const util::runtime::CancellationToken& stop) {
  std::thread tabs([this, stop] { browser_.run(stop); });
  auto next = std::chrono::steady_clock::now();
  while (!stop.is_cancelled()) {
    tick();
    // The schedule advances from the planned time, not from now: if the tick at 0 s takes 1.2 s,
    // those planned for 0.5 s and 1.0 s follow without a pause, and the one for 1.5 s is on time
    // again.
    next += kTickInterval;
    if (stop.wait_until(next)) break;
  }
  // The thread uses this object's watcher, so it has to end before run() returns.
  tabs.join();
}

std::optional<int> MeetingDetection::active_meeting_pid() {
  const auto running = state_->running_apps();
  if (running.empty()) return std::nullopt;
  std::vector<AppProcess> apps;
  // Processes are listed afresh, since the stored list may be a scan interval old and hold a pid
  // that has quit. The labels of the last scan still limit which apps count.
  probe_->for_each_process([&](const platform::ProcessInfo& p) {
    auto row = meeting_app_for_executable(p.exe_name);
    if (row && running.contains(std::string(row->label))) apps.push_back({p.pid, std::string(row->label), row->is_browser});
  });
  if (apps.empty()) return std::nullopt;
  if (auto active = probe_->active_window_pid()) {
    for (const auto& a : apps) {
      if (a.pid == *active) return a.pid;
    }
  }
  for (const auto& a : apps) {
    if (!a.is_browser) return a.pid;
  }
  // Reached only when every process found belongs to a browser.
  return apps.front().pid;
}

std::shared_ptr<DetectionOutput> make_app_output(const app::AppState& app) {
  return std::make_shared<AppOutput>(app.events, app.windows);
}

std::shared_ptr<MeetingDetection> make_meeting_detection(const app::AppState& app,
                                                         std::shared_ptr<platform::MeetingProbe> probe) {
  auto state = std::make_shared<DetectionState>();
  RefreshInputs inputs;
  // On this platform the support folder, where the browser hosts write their status files, is the
  // data folder.
  inputs.support_dir = app.data_dir;
  inputs.dismissed = &desktop::dismissed_meeting_apps();
  inputs.recording_in_progress = [slot = app.capture_slot] { return slot && slot->recording_in_progress(); };
  auto detection =
      std::make_shared<MeetingDetection>(state, std::move(probe), make_app_output(app), std::move(inputs));
  if (app.settings) {
    const auto settings = app.settings->read();
    state->set_snoozed_apps(settings.meeting_snoozed_apps);
    if (!settings.meeting_detection && state->enabled.exchange(false)) {
      // Sent without looking at the announced flag, unlike withdraw_now, so the front end is told
      // "not detected" even when nothing had been announced.
      detection->output().emit_state({false, {}});
      detection->output().hide_popup();
    }
  }
  return detection;
}

void start_meeting_detection(app::AppState& app) {
  if (!app.meeting_detection || !app.tasks) return;
  // The worker holds its own shared pointer, which keeps the detection alive for as long as the
  // worker function exists.
  app.tasks->start_worker("meeting-detection", [detection = app.meeting_detection](
                                                   const util::runtime::CancellationToken& stop) { detection->run(stop); });
}

}  // namespace talvora_offline_lib::meeting
