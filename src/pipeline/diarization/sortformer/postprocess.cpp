/*
 * Turns a matrix of speaker activity, one row per 10 ms and one column per speaker, into sorted
 * runs of samples. Each column is handled alone: optional median smoothing, two thresholds that
 * open and close runs, padding, a least length, and merging of close runs. The speakers' runs are
 * then joined, sorted and cut to the recording's length. Runs of different speakers may overlap.
 */
#include "pipeline/diarization/sortformer/postprocess.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/diarization/sortformer/compression.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {
namespace {

constexpr float kSecondsPerRow = 0.01f;
constexpr float kSampleRate = 16000.0f;

// x rounded half away from zero, negative values giving 0.
std::uint64_t round_samples(float x) {
  const float r = std::round(x);
  return r > 0.0f ? static_cast<std::uint64_t>(r) : 0;
}

std::uint64_t truncate_samples(float seconds) {
  const float x = seconds * kSampleRate;
  return x > 0.0f ? static_cast<std::uint64_t>(x) : 0;
}

// Row 100 is 1 s and gives sample 16000; rounding absorbs the small error of the float product.
std::uint64_t row_to_sample(std::size_t row) {
  return round_samples(static_cast<float>(row) * kSecondsPerRow * kSampleRate);
}

// Column s of the matrix replaced by its running median over w rows (the window shrinks at the
// edges; even lengths take the upper median).
std::vector<float> median_smoothed(std::span<const float> p, std::size_t rows, std::size_t w) {
  std::vector<float> out(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(rows * kSpeakers));
  std::vector<float> window;
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    for (std::size_t j = 0; j < rows; ++j) {
      // For w = 5, row 1 sees rows 0..3 and takes the third smallest of the four. An even w acts
      // like w + 1: 4 and 5 both reach two rows to each side.
      const std::size_t lo = j >= w / 2 ? j - w / 2 : 0;
      const std::size_t hi = std::min(rows, j + w / 2 + 1);
      window.clear();
      for (std::size_t r = lo; r < hi; ++r) window.push_back(p[r * kSpeakers + s]);
      std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2), window.end());
      out[j * kSpeakers + s] = window[window.size() / 2];
    }
  }
  return out;
}

}  // namespace

std::vector<SampleRun> sortformer_postprocess(std::span<const float> probabilities, const PostprocessParams& params,
                                              std::uint64_t n_samples) {
  const std::size_t rows = probabilities.size() / kSpeakers;
  // Declared outside the block because p views it for the rest of the function.
  std::vector<float> smoothed;
  std::span<const float> p = probabilities.first(rows * kSpeakers);
  if (params.median_window >= 2) {
    smoothed = median_smoothed(p, rows, params.median_window);
    p = smoothed;
  }

  const std::uint64_t pad_on = truncate_samples(params.pad_onset);
  const std::uint64_t pad_off = truncate_samples(params.pad_offset);
  const std::uint64_t min_on = round_samples(params.min_duration_on * kSampleRate);
  // With any padding the limit is at least 1, so runs that the padding made touch or overlap are
  // joined even when min_duration_off is 0. A limit of 0 turns merging off.
  const std::uint64_t merge_gap = std::max<std::uint64_t>(pad_on + pad_off != 0 ? 1 : 0,
                                                          round_samples(params.min_duration_off * kSampleRate));

  std::vector<SampleRun> all;
  std::vector<SampleRun> runs;
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    runs.clear();
    auto close = [&](std::size_t a, std::size_t b) {
      const std::uint64_t start_raw = row_to_sample(a);
      const std::uint64_t start = start_raw > pad_on ? start_raw - pad_on : 0;
      const std::uint64_t end = row_to_sample(b) + pad_off;
      // The least length is compared with the padded run, before it is cut to the recording.
      if (end > start && end - start >= min_on) runs.push_back({start, end, static_cast<std::int32_t>(s)});
    };
    bool active = false;
    std::size_t open = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const float v = p[r * kSpeakers + s];
      // Values from offset up to onset keep the current state, so small swings do not split a run.
      // The row that falls below offset is not part of the run.
      if (!active && v > params.onset) {
        active = true;
        open = r;
      } else if (active && v < params.offset) {
        active = false;
        close(open, r);
      }
    }
    // A speaker still active in the last row gets a run that ends at the row count.
    if (active) close(open, rows);

    if (merge_gap > 0 && runs.size() >= 2) {
      std::vector<SampleRun> merged{runs.front()};
      for (std::size_t i = 1; i < runs.size(); ++i) {
        SampleRun& last = merged.back();
        // Overlapping runs count as gap 0, as the unsigned difference would wrap. An end at 3200
        // and a start at 3600 give 400, which merges only under a limit above 400.
        const std::uint64_t gap = runs[i].start > last.end ? runs[i].start - last.end : 0;
        if (gap < merge_gap) last.end = std::max(last.end, runs[i].end);
        else merged.push_back(runs[i]);
      }
      runs = std::move(merged);
    }
    all.insert(all.end(), runs.begin(), runs.end());
  }

  std::stable_sort(all.begin(), all.end(), [](const SampleRun& a, const SampleRun& b) {
    return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
  });
  std::vector<SampleRun> out;
  out.reserve(all.size());
  for (SampleRun run : all) {
    // Cutting comes last, so a run shortened here stays even if it falls below the least length;
    // one that starts at or after the end is dropped.
    run.end = std::min(run.end, n_samples);
    if (run.start < run.end) out.push_back(run);
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
