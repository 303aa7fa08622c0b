#pragma once
// Frame-level machinery of the windowed speaker path: 10 s windows every second, the powerset
// decoding of the segmentation model's classes, window alignment, the merged frame grid and the
// speaker runs cut from it.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/diarization/backend.hpp"
#include "pipeline/speaker_turn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {

inline constexpr std::uint64_t kWindowSamples = 160'000;
inline constexpr std::uint64_t kWindowStep = 16'000;
inline constexpr std::uint64_t kFramesPerWindow = 589;
inline constexpr std::uint64_t kPowersetClasses = 7;
inline constexpr std::uint64_t kSlots = 3;
inline constexpr std::uint64_t kGridShift = 59;
inline constexpr std::uint64_t kMinRunFrames = 24;
inline constexpr double kFrameSeconds = 10.0 / 589.0;

// One run of one slot on the grid: frames [start, end).
struct SpeakerRun {
  std::uint64_t slot = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SpeakerRun&) const = default;
};

using Permutation = std::array<std::uint64_t, 3>;

// Window start samples, ascending, never empty.
std::vector<std::uint64_t> window_starts(std::uint64_t n);
// 3 activity bytes per frame. Error: "powerset logits length {} not divisible by {}".
Result<std::vector<std::uint8_t>> powerset_to_multilabel(std::span<const float> logits);
// Renumbers each window's slots in place to agree with the previous window; one permutation per window.
std::vector<Permutation> align_window_speakers(std::vector<std::uint8_t>& activity, std::uint64_t n_windows);
// (59 × W + 530) × 3 bytes.
std::vector<std::uint8_t> merge_window_activity(std::span<const std::uint8_t> activity, std::uint64_t n_windows);
// Runs of at least 24 frames, slot 0's first, each slot's in time order.
std::vector<SpeakerRun> extract_speaker_runs(std::span<const std::uint8_t> grid);
// Seconds, sorted by start (stable).
std::vector<SpeakerTurn> runs_to_turns(std::span<const SampleRun> runs);

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
