#pragma once
// Keep-awake activities of the application. Two kinds of work hold one: a recording in progress
// (through RecordingKeepAwake, switched on and off by recording capture) and each job run by the
// queue worker (which holds its own token). They are independent; each ends only its own.
//
//   auto token = begin_process_activity(state.keep_awake.get(), kTranscriptionReason);
//   auto outcome = run_job(...);
//   end_process_activity(std::move(token));  // whatever the run's outcome
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/keep_awake.hpp"

namespace talvora_offline_lib::app {

inline constexpr std::string_view kRecordingReason = "Talvora recording";
inline constexpr std::string_view kTranscriptionReason = "Talvora transcription";

// A held activity; dropping it ends the activity too. Empty: nothing held.
using ActivityToken = std::unique_ptr<platform::KeepAwakeActivity>;

// Begins an activity; with no keep-awake service (a run without one) the token is empty.
ActivityToken begin_process_activity(platform::KeepAwake* system, std::string_view reason);
// Ends the token's activity; an empty token does nothing.
void end_process_activity(ActivityToken token);

// The recording's slot: one activity or none, however often it is switched on (no counting: on
// twice and off once leaves nothing held).
class RecordingKeepAwake {
 public:
  explicit RecordingKeepAwake(std::shared_ptr<platform::KeepAwake> system);

  void set_recording_keep_awake(bool on);
  bool held() const;

 private:
  std::shared_ptr<platform::KeepAwake> system_;
  // Held across the begin and end calls, so an off racing an on never leaves an activity that
  // nobody will end.
  mutable std::mutex mutex_;
  ActivityToken activity_;
};

}  // namespace talvora_offline_lib::app
