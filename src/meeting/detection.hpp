#pragma once
// Meeting detection at run time: one worker that ticks every 500 ms. A tick rescans the running
// processes for meeting apps (at most every 2 s, since this platform sends no launch or quit
// notifications), asks the sound server which processes record from a microphone and whether a
// camera is open, writes the detection state's slots and refreshes the decision. The browser tab
// watcher runs beside it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "meeting/browser_watcher.hpp"
#include "meeting/detection_state.hpp"
#include "platform/meeting_probe.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::meeting {

inline constexpr std::chrono::milliseconds kTickInterval{500};
inline constexpr std::chrono::seconds kProcessScanInterval{2};

class MeetingDetection {
 public:
  MeetingDetection(std::shared_ptr<DetectionState> state, std::shared_ptr<platform::MeetingProbe> probe,
                   std::shared_ptr<DetectionOutput> output, RefreshInputs inputs,
                   std::shared_ptr<TabAddressSource> tabs = make_tab_address_source());

  DetectionState& state() { return *state_; }
  const std::shared_ptr<DetectionState>& shared_state() const { return state_; }
  DetectionOutput& output() { return *output_; }
  BrowserTabWatcher& browser_watcher() { return browser_; }

  // One tick: the process scan when due, the device and microphone users, then a refresh.
  void tick();
  // The ticks finished so far; a test waits for a few more to see what they decide.
  std::uint64_t ticks_done() const { return ticks_done_.load(); }
  // The process scan alone: the running meeting apps, and an immediate withdrawal when the last one
  // quit while a meeting was announced.
  void scan_processes();
  // The microphone and camera slots from one look at the sound server and the cameras.
  void detect_apps_using_mic_or_camera();
  void refresh();

  // Ticks every 500 ms (missed ticks are caught up back to back) and runs the browser tab watcher,
  // until `stop`.
  void run(const util::runtime::CancellationToken& stop);

  // The process to record for the popup's video recording: the meeting app whose window is active,
  // else the first running non-browser meeting app, else the first browser; none without one.
  std::optional<int> active_meeting_pid();

 private:
  struct AppProcess {
    int pid;
    std::string label;
    bool is_browser;
  };

  std::shared_ptr<DetectionState> state_;
  std::shared_ptr<platform::MeetingProbe> probe_;
  std::shared_ptr<DetectionOutput> output_;
  RefreshInputs inputs_;
  BrowserTabWatcher browser_;

  std::atomic<std::uint64_t> ticks_done_{0};
  std::mutex scan_mutex_;
  std::optional<MonoClock::time_point> last_scan_;
  std::vector<AppProcess> app_processes_;                    // in /proc order
  std::vector<std::pair<std::string, std::string>> install_dirs_;  // folder with trailing '/', label
};

// The output that emits `meeting-state-changed` to the front end and shows or hides the popup
// window "meeting-popup" when there is one.
std::shared_ptr<DetectionOutput> make_app_output(const app::AppState& app);

// Builds the application's detection (without starting it): the state follows the settings'
// `meeting_detection` and `meeting_snoozed_apps`; a switched-off setting is withdrawn at once.
std::shared_ptr<MeetingDetection> make_meeting_detection(const app::AppState& app,
                                                         std::shared_ptr<platform::MeetingProbe> probe);

// Starts the detection worker among the application's background tasks.
void start_meeting_detection(app::AppState& app);

}  // namespace talvora_offline_lib::meeting
