#pragma once
// Turning the Sortformer's per-10 ms speaker probabilities into sample-indexed speaker runs:
// optional median smoothing, hysteresis thresholds, pads, a minimum run length and merging.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/diarization/backend.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {

struct PostprocessParams {
  std::uint32_t median_window = 1;  // rows; below 2 nothing is smoothed
  float onset = 0.5f;               // a run opens above this
  float offset = 0.5f;              // and closes below this
  float pad_onset = 0.0f;           // seconds taken off each start
  float pad_offset = 0.0f;          // seconds added to each end
  float min_duration_on = 0.0f;     // seconds; shorter runs are dropped
  float min_duration_off = 0.0f;    // seconds; closer runs of one speaker merge
};

// The runs of the n_frames × 8 matrix `probabilities` (row r is the 10 ms from sample r × 160) of
// a recording of `n_samples` samples: sorted by start, then speaker; every end is at most
// n_samples and above its start. A matrix whose size is not a multiple of 8 is read for its whole
// rows only.
std::vector<SampleRun> sortformer_postprocess(std::span<const float> probabilities, const PostprocessParams& params,
                                              std::uint64_t n_samples);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
