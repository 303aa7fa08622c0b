/*
 * Carries speaker activity from overlapping model windows to a time-ordered list of turns. Window
 * positions come first, then each window's class scores become one flag per slot and frame. Slot
 * numbers are arbitrary in each window, so alignment has to rewrite the flags before merging
 * combines them on one grid; otherwise different voices would share a slot. Runs are then read off
 * the grid, and sample runs that carry a speaker number become turns in seconds.
 */
#include "pipeline/diarization/pyannote/segmentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

namespace {

// Slot flags of each powerset class.
constexpr std::array<std::array<std::uint8_t, kSlots>, kPowersetClasses> kClassSlots{{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

// Lexicographic order: on equal cost the earlier one stays, so the identity wins among equals.
constexpr std::array<SlotPermutation, 6> kPermutations{{
    {0, 1, 2},
    {0, 2, 1},
    {1, 0, 2},
    {1, 2, 0},
    {2, 0, 1},
    {2, 1, 0},
}};

}  // namespace

std::vector<std::uint64_t> window_starts(std::uint64_t n) {
  // Audio no longer than a window, even empty audio, still gets one start at 0.
  const std::uint64_t regular = n <= kWindowSamples ? 1 : (n - kWindowSamples) / kWindowStepSamples + 1;
  std::vector<std::uint64_t> starts;
  starts.reserve(regular + 1);
  for (std::uint64_t i = 0; i < regular; ++i) starts.push_back(i * kWindowStepSamples);
  // Covers the tail with a window that ends exactly at `n`. For a length of one window plus 2.5
  // steps, the regular starts are 0, 1 and 2 steps, and this adds one at 2.5 steps.
  if (n >= kWindowSamples && starts.back() + kWindowSamples < n) starts.push_back(n - kWindowSamples);
  assert(!starts.empty() && "window_starts always emits ≥1 element");
  return starts;
}

Result<WindowActivity> powerset_to_multilabel(std::span<const float> logits) {
  // Empty input passes this check and gives an empty activity.
  if (logits.size() % kPowersetClasses != 0)
    return err(fmt::format("powerset logits length {} not divisible by {}", logits.size(), kPowersetClasses));
  const std::size_t frames = logits.size() / kPowersetClasses;
  WindowActivity activity(frames * kSlots);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* row = logits.data() + f * kPowersetClasses;
    std::size_t best = 0;
    // Only a strictly greater value takes over: ties keep the lower class, and a NaN compares
    // false either way, so it never takes over (and a NaN in class 0 is never replaced).
    for (std::size_t c = 1; c < kPowersetClasses; ++c)
      if (row[c] > row[best]) best = c;
    std::copy_n(kClassSlots[best].begin(), kSlots, activity.begin() + static_cast<std::ptrdiff_t>(f * kSlots));
  }
  return activity;
}

// Works left to right and in place: each window is matched to its predecessor after that one was
// reordered, so the slot order of window 0 carries through the chain.
std::vector<SlotPermutation> align_window_speakers(std::span<std::uint8_t> activity, std::size_t windows) {
  std::vector<SlotPermutation> permutations;
  if (windows == 0) return permutations;
  permutations.reserve(windows);
  permutations.push_back(kPermutations[0]);
  const std::size_t present = std::min(windows, activity.size() / kWindowActivityBytes);
  for (std::size_t v = 1; v < windows; ++v) {
    // Windows without activity bytes get the identity, so the result still has one entry per
    // window.
    if (v >= present) {
      permutations.push_back(kPermutations[0]);
      continue;
    }
    // Frame `t` of the current window is compared with frame `kWindowShiftFrames + t` of the
    // previous one.
    const std::uint8_t* prev = activity.data() + (v - 1) * kWindowActivityBytes + kWindowShiftFrames * kSlots;
    std::uint8_t* cur = activity.data() + v * kWindowActivityBytes;

    std::array<std::array<std::uint32_t, kSlots>, kSlots> mismatch{};  // [previous slot][current slot]
    for (std::size_t t = 0; t < kSharedFrames; ++t)
      for (std::size_t p = 0; p < kSlots; ++p)
        for (std::size_t c = 0; c < kSlots; ++c) mismatch[p][c] += prev[t * kSlots + p] != cur[t * kSlots + c];

    float best_cost = std::numeric_limits<float>::infinity();
    std::size_t best = 0;
    // The cost adds up the mismatch fractions of the three slot pairs, from 0 to 3. If one voice
    // fills previous slot 0 and current slot 1 and the rest is silent, the identity costs 2, while
    // {1, 0, 2} and {1, 2, 0} both cost 0; the earlier, {1, 0, 2}, is kept.
    for (std::size_t k = 0; k < kPermutations.size(); ++k) {
      float cost = 0.0f;
      for (std::size_t s = 0; s < kSlots; ++s)
        cost += static_cast<float>(mismatch[s][kPermutations[k][s]]) / static_cast<float>(kSharedFrames);
      if (cost < best_cost) {
        best_cost = cost;
        best = k;
      }
    }
    const SlotPermutation& perm = kPermutations[best];
    if (best != 0) {
      // The whole window is reordered, not just the shared frames, since its later frames are what
      // the next window is matched against. `perm[s]` names the old slot that moves into slot `s`,
      // and the copy keeps old values from being overwritten too early.
      for (std::size_t t = 0; t < kFramesPerWindow; ++t) {
        std::uint8_t* frame = cur + t * kSlots;
        const std::array<std::uint8_t, kSlots> old{frame[0], frame[1], frame[2]};
        for (std::size_t s = 0; s < kSlots; ++s) frame[s] = old[perm[s]];
      }
    }
    permutations.push_back(perm);
  }
  return permutations;
}

ActivityGrid merge_window_activity(std::span<const std::uint8_t> activity, std::size_t windows) {
  if (windows == 0) return {};
  ActivityGrid grid(grid_frames(windows) * kSlots, 0);
  const std::size_t present = std::min(windows, activity.size() / kWindowActivityBytes);
  for (std::size_t i = 0; i < present; ++i) {
    const std::uint8_t* window = activity.data() + i * kWindowActivityBytes;
    std::uint8_t* to = grid.data() + i * kWindowShiftFrames * kSlots;
    // A slot is active on the grid if at least one window covering that frame says so; nonzero
    // flags become 1.
    for (std::size_t k = 0; k < kWindowActivityBytes; ++k) to[k] |= window[k] != 0;
  }
  return grid;
}

// Runs come out slot by slot, and by time only within a slot, so runs of different slots may
// overlap.
std::vector<SpeakerRun> extract_speaker_runs(std::span<const std::uint8_t> grid) {
  const std::size_t frames = grid.size() / kSlots;
  std::vector<SpeakerRun> runs;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    std::size_t f = 0;
    while (f < frames) {
      if (!grid[f * kSlots + slot]) {
        ++f;
        continue;
      }
      const std::size_t start = f;
      while (f < frames && grid[f * kSlots + slot]) ++f;
      // `f` is one past the last active frame: flags 0 1 1 0 give start 1, end 3, length 2.
      // Shorter runs than the minimum are dropped, not joined to a neighbour.
      if (f - start >= kMinRunFrames) runs.push_back({slot, start, f});
    }
  }
  return runs;
}

std::vector<SpeakerTurn> runs_to_turns(std::span<const SampleRun> runs) {
  std::vector<SpeakerTurn> turns;
  turns.reserve(runs.size());
  for (const SampleRun& r : runs)
    turns.push_back({static_cast<double>(r.start) / static_cast<double>(kSampleRate),
                     static_cast<double>(r.end) / static_cast<double>(kSampleRate), r.speaker});
  // Stable, so turns with equal starts keep the order of the input runs.
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  return turns;
}

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
