#include "pipeline/diarization/pyannote/segmentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

namespace {
constexpr std::array<std::array<std::uint8_t, 3>, 7> kClassSlots{{
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}}};
constexpr std::uint64_t kShared = kFramesPerWindow - kGridShift;
constexpr std::uint64_t kWindowBytes = kFramesPerWindow * kSlots;
}  // namespace

std::vector<std::uint64_t> window_starts(std::uint64_t n) {
  const std::uint64_t regular = n <= kWindowSamples ? 1 : (n - kWindowSamples) / kWindowStep + 1;
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < regular; ++i) out.push_back(i * kWindowStep);
  if (n >= kWindowSamples && out.back() + kWindowSamples < n) out.push_back(n - kWindowSamples);
  return out;
}

Result<std::vector<std::uint8_t>> powerset_to_multilabel(std::span<const float> logits) {
  if (logits.size() % kPowersetClasses != 0)
    return err(fmt::format("powerset logits length {} not divisible by {}", logits.size(), kPowersetClasses));
  std::vector<std::uint8_t> out;
  out.reserve(logits.size() / kPowersetClasses * kSlots);
  for (std::size_t f = 0; f < logits.size(); f += kPowersetClasses) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < kPowersetClasses; ++c) {
      if (logits[f + c] > logits[f + best]) best = c;
    }
    out.insert(out.end(), kClassSlots[best].begin(), kClassSlots[best].end());
  }
  return out;
}

std::vector<Permutation> align_window_speakers(std::vector<std::uint8_t>& activity, std::uint64_t n_windows) {
  std::vector<Permutation> perms;
  if (n_windows == 0) return perms;
  perms.push_back({0, 1, 2});
  static constexpr std::array<Permutation, 6> kAll{{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  for (std::uint64_t v = 1; v < n_windows; ++v) {
    const std::uint8_t* prev = activity.data() + (v - 1) * kWindowBytes;
    std::uint8_t* cur = activity.data() + v * kWindowBytes;
    std::array<std::array<std::uint64_t, 3>, 3> mismatch{};
    for (std::uint64_t t = 0; t < kShared; ++t) {
      for (std::uint64_t p = 0; p < 3; ++p) {
        for (std::uint64_t c = 0; c < 3; ++c) {
          if (prev[(t + kGridShift) * 3 + p] != cur[t * 3 + c]) ++mismatch[p][c];
        }
      }
    }
    float best_cost = std::numeric_limits<float>::infinity();
    Permutation best{0, 1, 2};
    for (const auto& perm : kAll) {
      float cost = 0.0f;
      for (std::uint64_t k = 0; k < 3; ++k) cost += static_cast<float>(mismatch[k][perm[k]]) / float(kShared);
      if (cost < best_cost) {
        best_cost = cost;
        best = perm;
      }
    }
    if (best != Permutation{0, 1, 2}) {
      for (std::uint64_t t = 0; t < kFramesPerWindow; ++t) {
        const std::array<std::uint8_t, 3> old{cur[t * 3], cur[t * 3 + 1], cur[t * 3 + 2]};
        for (std::uint64_t k = 0; k < 3; ++k) cur[t * 3 + k] = old[best[k]];
      }
    }
    perms.push_back(best);
  }
  return perms;
}

std::vector<std::uint8_t> merge_window_activity(std::span<const std::uint8_t> activity, std::uint64_t n_windows) {
  if (n_windows == 0) return {};
  std::vector<std::uint8_t> grid((kGridShift * n_windows + kShared) * kSlots, 0);
  for (std::uint64_t i = 0; i < n_windows; ++i) {
    for (std::uint64_t t = 0; t < kFramesPerWindow; ++t) {
      for (std::uint64_t s = 0; s < kSlots; ++s) {
        if (activity[i * kWindowBytes + t * kSlots + s]) grid[(kGridShift * i + t) * kSlots + s] = 1;
      }
    }
  }
  return grid;
}

std::vector<SpeakerRun> extract_speaker_runs(std::span<const std::uint8_t> grid) {
  const std::uint64_t frames = grid.size() / kSlots;
  std::vector<SpeakerRun> runs;
  for (std::uint64_t s = 0; s < kSlots; ++s) {
    std::uint64_t f = 0;
    while (f < frames) {
      if (!grid[f * kSlots + s]) {
        ++f;
        continue;
      }
      const std::uint64_t start = f;
      while (f < frames && grid[f * kSlots + s]) ++f;
      if (f - start >= kMinRunFrames) runs.push_back({s, start, f});
    }
  }
  return runs;
}

std::vector<SpeakerTurn> runs_to_turns(std::span<const SampleRun> runs) {
  std::vector<SpeakerTurn> turns;
  turns.reserve(runs.size());
  for (const SampleRun& r : runs) {
    turns.push_back({static_cast<double>(r.start) / 16000.0, static_cast<double>(r.end) / 16000.0, r.speaker});
  }
  std::ranges::stable_sort(turns, [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  return turns;
}

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
