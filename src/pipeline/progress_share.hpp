#pragma once
// The progress figure that recognition and diarization share when they run side by side: each arm
// stores its own percent and emits the combined figure, which follows the slower arm and shows
// "diarize" only for the tail in which diarization runs alone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace talvora_offline_lib::app {
class EventSink;
}

namespace talvora_offline_lib::pipeline {

struct ProgressShare {
  std::shared_ptr<app::EventSink> events;
  std::optional<std::string> job_id;
  // Hundredths of a percent (0..10000); each has one writer.
  std::atomic<std::uint32_t> diarize{0};
  std::atomic<std::uint32_t> transcribe{0};
  // A real diarization arm takes part.
  std::atomic<bool> diarizing{false};
};

// Emits stage "transcribe" with t when not diarizing; with diarization, "diarize" with d when t is
// 100 and d below it, else "transcribe" with min(t, d).
void emit_combined_progress(const ProgressShare& share);

}  // namespace talvora_offline_lib::pipeline
