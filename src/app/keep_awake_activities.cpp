/*
 * Turns keep-awake activities on and off through owning tokens, with one mutex-guarded slot for
 * the recording.
 */
#include "app/keep_awake_activities.hpp"

namespace talvora_offline_lib::app {

ActivityToken begin_process_activity(platform::KeepAwake* system, std::string_view reason) {
  if (!system) return nullptr;
  return system->begin(reason);
}

void end_process_activity(ActivityToken token) { token.reset(); }

RecordingKeepAwake::RecordingKeepAwake(std::shared_ptr<platform::KeepAwake> system) : system_(std::move(system)) {}

void RecordingKeepAwake::set_recording_keep_awake(bool on) {
  std::lock_guard lock(mutex_);
  if (!on) {
    end_process_activity(std::move(activity_));
    activity_ = nullptr;
    return;
  }
  // A second "on" keeps the activity already held. Without a keep-awake service the slot stays
  // empty, so held() is false even after "on".
  if (!activity_) activity_ = begin_process_activity(system_.get(), kRecordingReason);
}

bool RecordingKeepAwake::held() const {
  std::lock_guard lock(mutex_);
  return activity_ != nullptr;
}

}  // namespace talvora_offline_lib::app
