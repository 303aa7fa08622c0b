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

  // Replaces the answers; an empty function disconnects (nothing is recorded again).
  // `active_recording`: the recording whose files are still written (the one being stopped too);
  // `recording_now`: the recording in progress, none once its stop has begun (empty: the same as
  // `active_recording`). Capture answers both from a published snapshot, never from the lock its
  // starts and stops hold.
  void connect(ActiveRecordingFn active_recording, ActiveRecordingFn recording_now = {});

  // The recording in progress, or none when nothing (or nothing connected) records. The connected
  // function runs outside this slot's lock.
  std::optional<std::string> active_recording_id() const;
  // Whether a recording runs and is not being stopped (meeting detection).
  bool recording_in_progress() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ActiveRecordingFn> active_;
  std::shared_ptr<const ActiveRecordingFn> recording_now_;
};

}  // namespace talvora_offline_lib::meeting_ingest
