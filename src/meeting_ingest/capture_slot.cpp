/*
 * Keeps two replaceable callbacks behind one lock; the queries copy a pointer under the lock and
 * make the call after releasing it.
 */
#include "meeting_ingest/capture_slot.hpp"

namespace talvora_offline_lib::meeting_ingest {

void CaptureSlot::connect(ActiveRecordingFn active_recording, ActiveRecordingFn recording_now) {
  auto next = active_recording ? std::make_shared<const ActiveRecordingFn>(std::move(active_recording)) : nullptr;
  auto now = recording_now ? std::make_shared<const ActiveRecordingFn>(std::move(recording_now)) : next;
  std::lock_guard lock(mutex_);
  active_ = std::move(next);
  // Without `active_recording` both answers are cleared, even if `recording_now` was given.
  recording_now_ = active_ ? std::move(now) : nullptr;
}

bool CaptureSlot::recording_in_progress() const {
  std::shared_ptr<const ActiveRecordingFn> now;
  {
    std::lock_guard lock(mutex_);
    now = recording_now_;
  }
  // The copied pointer keeps the function alive if connect replaces it during the call.
  return now && (*now)().has_value();
}

std::optional<std::string> CaptureSlot::active_recording_id() const {
  std::shared_ptr<const ActiveRecordingFn> active;
  {
    std::lock_guard lock(mutex_);
    active = active_;
  }
  if (!active) return std::nullopt;
  return (*active)();
}

}  // namespace talvora_offline_lib::meeting_ingest
