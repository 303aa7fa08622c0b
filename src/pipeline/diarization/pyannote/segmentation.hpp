#pragma once
// Frame-level machinery of the windowed speaker path: 10 s windows over the recording, decoding of
// the segmentation model's powerset classes, alignment of each window's three local speaker slots
// with the previous window, one activity grid for the whole recording and the runs cut from it.
//
// All functions are pure. Activity is one byte (0 or 1) per frame and slot: window activity is
// ordered window, frame, slot (kWindowActivityBytes per window); the grid is ordered frame, slot
// (grid_frames(W) frames).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/diarization/backend.hpp"
#include "pipeline/speaker_turn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {

inline constexpr std::uint64_t kSampleRate = 16000;
inline constexpr std::uint64_t kWindowSamples = 160000;  // 10 s
inline constexpr std::uint64_t kWindowStepSamples = 16000;
inline constexpr std::size_t kFramesPerWindow = 589;
inline constexpr std::size_t kPowersetClasses = 7;
inline constexpr std::size_t kSlots = 3;
inline constexpr std::size_t kLogitsPerWindow = kFramesPerWindow * kPowersetClasses;  // 4123
inline constexpr std::size_t kWindowActivityBytes = kFramesPerWindow * kSlots;        // 1767
// Consecutive windows are placed 59 grid frames apart (not 58.9), so they share 530 frames.
inline constexpr std::size_t kWindowShiftFrames = 59;
inline constexpr std::size_t kSharedFrames = kFramesPerWindow - kWindowShiftFrames;  // 530
inline constexpr double kFrameSeconds = 10.0 / 589.0;
inline constexpr std::uint64_t kMinRunFrames = 24;

// Frames of the grid for `windows` windows: 59 × W + 530.
constexpr std::size_t grid_frames(std::size_t windows) { return kWindowShiftFrames * windows + kSharedFrames; }

// Bytes 0/1, see the ordering above.
using WindowActivity = std::vector<std::uint8_t>;
using ActivityGrid = std::vector<std::uint8_t>;

// One run of one slot on the grid: frames [start, end).
struct SpeakerRun {
  std::uint64_t slot = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SpeakerRun&) const = default;
};

// Entry k names the slot of the unaligned window whose activity became slot k.
using SlotPermutation = std::array<std::uint64_t, kSlots>;

// Start samples of the windows over `n` samples, ascending, never empty: one every second while a
// whole window fits, and a tail window ending exactly at the last sample when the regular ones stop
// short of it. A recording of 10 s or less has the single window at 0 (zero-filled behind the audio).
std::vector<std::uint64_t> window_starts(std::uint64_t n);

// Decodes 7 logits per frame into 3 slot flags per frame (the largest logit wins; ties and NaN keep
// the earlier class). Fails with "powerset logits length {} not divisible by {}" (length, 7).
Result<WindowActivity> powerset_to_multilabel(std::span<const float> logits);

// Renumbers the slots of windows 1 … W−1 in place so that each agrees best with the window before
// it (already aligned) over their 530 shared frames; ties keep the earlier permutation in
// lexicographic order, so the identity wins among equals. Returns one permutation per window, the
// first [0, 1, 2]. Windows beyond the activity's length are not touched.
std::vector<SlotPermutation> align_window_speakers(std::span<std::uint8_t> activity, std::size_t windows);

// Lays the windows on one grid of grid_frames(W) frames, window i from frame 59 × i, OR-ing
// overlapping frames. Empty for W = 0.
ActivityGrid merge_window_activity(std::span<const std::uint8_t> activity, std::size_t windows);

// Runs of at least 24 frames: slot 0's in time order, then slot 1's, then slot 2's. A run still open
// at the last frame ends at the grid's frame count.
std::vector<SpeakerRun> extract_speaker_runs(std::span<const std::uint8_t> grid);

// Sample-indexed runs to turns in seconds, sorted by start (stable: equal starts keep their order).
std::vector<SpeakerTurn> runs_to_turns(std::span<const SampleRun> runs);

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
