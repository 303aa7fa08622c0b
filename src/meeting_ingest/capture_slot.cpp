#include "meeting_ingest/capture_slot.hpp"

namespace talvora_offline_lib::meeting_ingest {

void CaptureSlot::connect(ActiveRecordingFn active_recording) {
  auto next = active_recording ? std::make_shared<const ActiveRecordingFn>(std::move(active_recording)) : nullptr;
  std::lock_guard lock(mutex_);
  active_ = std::move(next);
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
