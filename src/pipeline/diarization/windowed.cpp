/*
 * Feeds fixed windows of audio to the segmentation model, and maps speaker runs counted in 10/589
 * s frames to sample ranges and to turns in seconds. The run steps share no state: each takes
 * frame indices and multiplies by the frame length itself. Labels are matched to runs by position,
 * so the label list must follow the same run list that the turns are built from.
 */
#include "pipeline/diarization/windowed.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>

#include "onnx/tensor.hpp"

namespace talvora_offline_lib::pipeline::diarization {

namespace {
constexpr std::uint64_t kWindow = kSegmentationWindow;
constexpr double kFrame = kGridFrameSeconds;
}  // namespace

Result<std::vector<float>> segmentation_logits(Ort::Session& session, std::span<const float> samples,
                                               std::span<const std::uint64_t> starts, const DiarizeReport& report) {
  static constexpr std::array<const char*, 1> kIn{"input_values"};
  static constexpr std::array<const char*, 1> kOut{"logits"};
  const std::size_t n = samples.size();
  const std::size_t windows = starts.size();
  std::vector<float> buffer(kWindow, 0.0f);
  std::vector<float> logits;
  logits.reserve(windows * kLogitsPerWindow);
  for (std::size_t i = 0; i < windows; ++i) {
    // A start past the audio is clamped to its end, which gives len 0 and a window of zeros. With
    // 200,000 samples and a start of 80,000, len is 120,000 and the last 40,000 values are zeros.
    const std::size_t s = std::min<std::size_t>(starts[i], n);
    const std::size_t len = std::min<std::size_t>(n - s, kWindow);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(s), len, buffer.begin());
    // The buffer is reused, so without this fill a short window would carry the previous window's
    // samples in its tail.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(len), buffer.end(), 0.0f);
    Ort::Value input =
        TRY_CTX(onnx::make_f32_tensor({1, 1, static_cast<std::int64_t>(kWindow)}, buffer), "tensor input_values");
    // Declared outside the try because the logits are read from it afterwards.
    std::vector<Ort::Value> outputs;
    try {
      outputs = session.Run(Ort::RunOptions{nullptr}, kIn.data(), &input, 1, kOut.data(), 1);
    } catch (const Ort::Exception& e) {
      return err(fmt::format("segmentation session.run (win {}): {}", i, e.what()));
    }
    const onnx::F32View view = TRY_CTX(onnx::ort_extract_f32_tensor(outputs[0]), "extract segmentation logits");
    // Each window must add exactly 589 × 7 = 4123 values, or a window's logits could no longer be
    // found from its index.
    if (view.values.size() != kLogitsPerWindow) {
      return err(fmt::format("win {}: expected {} logits ({} frames × {} classes), got {} (shape {})", i,
                             kLogitsPerWindow, kSegmentationFrames, kSegmentationClasses,
                             view.values.size(), onnx::shape_text(view.shape)));
    }
    logits.insert(logits.end(), view.values.begin(), view.values.end());
    // A false from the report ends the run and the logits gathered so far are given up, even after
    // the last window.
    if (!report(80.0 * static_cast<double>(i + 1) / static_cast<double>(windows)))
      return err(fmt::format("segmentation stopped after window {} of {}", i + 1, windows));
  }
  return logits;
}

TailFiltered filter_tail_runs(std::vector<pyannote::SpeakerRun> runs, std::uint64_t n_samples) {
  const double audio_end = static_cast<double>(n_samples) / static_cast<double>(kSampleRate);
  TailFiltered out;
  for (const auto& r : runs) {
    // A run that starts past the audio gives a negative length and is dropped. So is a one-frame
    // run anywhere, as 0.017 s is below the 0.025 s limit, while two whole frames (0.034 s) pass.
    const double inside = std::min(static_cast<double>(r.end) * kFrame, audio_end) - static_cast<double>(r.start) * kFrame;
    if (inside >= kTailToleranceSeconds) out.kept.push_back(r);
    else ++out.dropped;
  }
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> embedding_slice(const pyannote::SpeakerRun& run,
                                                                        std::uint64_t n) {
  constexpr std::uint64_t kMin = kMinEmbeddingSamples;
  if (n < kMin) return std::nullopt;
  double t0 = static_cast<double>(run.start) * kFrame;
  double t1 = static_cast<double>(run.end) * kFrame;
  // A run from 0 to 10 s has its middle at 5 s and is cut to 3.5 to 6.5 s, about samples 56,000 to
  // 104,000.
  if (t1 - t0 >= kEmbeddingCropSeconds) {
    const double m = (t0 + t1) / 2.0;
    t0 = std::max(m - kEmbeddingCropSeconds / 2.0, t0);
    t1 = std::min(m + kEmbeddingCropSeconds / 2.0, t1);
  }
  std::uint64_t first = std::min(static_cast<std::uint64_t>(t0 * double(kSampleRate)), n);
  std::uint64_t end = std::min(static_cast<std::uint64_t>(t1 * double(kSampleRate)), n);
  // The crop of a long run that reaches past the audio can leave only a few samples inside it; the
  // features need a full frame, so take the last 400 samples the audio has rather than fail the job.
  if (end < first + kMin) {
    end = std::min(n, first + kMin);
    // Cannot wrap below zero: n is at least 400 here, so end is too. A run of only frame 0 covers
    // samples 0 to 271 and is widened to 0 to 400.
    first = end - kMin;
  }
  return std::pair{first, end};
}

std::vector<SpeakerTurn> assemble_turns(std::span<const pyannote::SpeakerRun> runs,
                                        std::span<const std::int32_t> labels) {
  std::vector<SpeakerTurn> turns;
  turns.reserve(runs.size());
  // Stops at the shorter list, so a run without a label gives no turn.
  for (std::size_t k = 0; k < runs.size() && k < labels.size(); ++k) {
    turns.push_back({static_cast<double>(runs[k].start) * kFrame, static_cast<double>(runs[k].end) * kFrame, labels[k]});
  }
  std::ranges::stable_sort(turns, [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  std::vector<SpeakerTurn> merged;
  for (const SpeakerTurn& t : turns) {
    // Only the last joined turn is compared, so another speaker's turn in between keeps two turns
    // of one speaker apart, however close they are.
    if (!merged.empty() && merged.back().speaker == t.speaker && t.start - merged.back().end <= kTurnMergeSeconds) {
      // A turn can lie inside the one before it: 0 to 5 s followed by 1 to 2 s must stay 0 to 5 s.
      merged.back().end = std::max(merged.back().end, t.end);
    } else {
      merged.push_back(t);
    }
  }
  return merged;
}

}  // namespace talvora_offline_lib::pipeline::diarization
