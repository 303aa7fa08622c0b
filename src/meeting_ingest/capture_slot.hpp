#pragma once
// The one question meeting ingest, the orphan sweep and meeting detection ask of recording capture:
// which recording is in progress. Until capture connects its answer, nothing is being recorded.
//
//   state.capture_slot->connect([capture] { return capture->active_recording_id(); });
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvora_offline_lib::meeting_ingest {

class CaptureSlot {
 public:
  // The id of the recording in progress, or none.
  using ActiveRecordingFn = std::function<std::optional<std::string>()>;

  // Replaces the answer; an empty function disconnects (nothing is recorded again).
  void connect(ActiveRecordingFn active_recording);

  // The recording in progress, or none when nothing (or nothing connected) records. The connected
  // function runs outside this slot's lock, so it may take capture's own lock.
  std::optional<std::string> active_recording_id() const;
  bool recording_in_progress() const { return active_recording_id().has_value(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ActiveRecordingFn> active_;
};

}  // namespace talvora_offline_lib::meeting_ingest
