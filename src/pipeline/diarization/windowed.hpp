#pragma once
// The steps of the windowed diarization branch around the frame algorithms: the segmentation runs
// over the windows, the tail filter, the embedding slice of a run, and the assembly of turns.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pipeline/diarization/backend.hpp"
#include "pipeline/diarization/pyannote/segmentation.hpp"
#include "pipeline/speaker_turn.hpp"
#include "util/result.hpp"

namespace Ort {
struct Session;
}

namespace talvora_offline_lib::pipeline::diarization {

inline constexpr std::uint64_t kSegmentationWindow = 160'000;  // samples per segmentation run
inline constexpr std::size_t kSegmentationFrames = 589;
inline constexpr std::size_t kSegmentationClasses = 7;
inline constexpr std::size_t kLogitsPerWindow = kSegmentationFrames * kSegmentationClasses;
inline constexpr double kGridFrameSeconds = 10.0 / 589.0;
inline constexpr std::uint64_t kMinEmbeddingSamples = 400;  // one feature frame
inline constexpr double kTailToleranceSeconds = 0.025;
inline constexpr double kEmbeddingCropSeconds = 3.0;
inline constexpr double kTurnMergeSeconds = 0.3;
inline constexpr std::uint64_t kSampleRate = 16'000;

// The logits of every window (window order, frame-major), reporting 80 × (i + 1) / W after window i.
// Errors: "tensor input_values: {}", "segmentation session.run (win {}): {}",
// "extract segmentation logits: {}", "win {}: expected {} logits ({} frames × {} classes), got {}
// (shape {})", "segmentation stopped after window {} of {}".
Result<std::vector<float>> segmentation_logits(Ort::Session& session, std::span<const float> samples,
                                               std::span<const std::uint64_t> starts, const DiarizeReport& report);

// The runs that keep at least 25 ms inside the audio, in their order, and how many were dropped.
struct TailFiltered {
  std::vector<pyannote::SpeakerRun> kept;
  std::size_t dropped = 0;
};
TailFiltered filter_tail_runs(std::vector<pyannote::SpeakerRun> runs, std::uint64_t n_samples);

// The samples [first, end) that give a run its embedding: the run, cut to the 3 s around its middle
// when longer. A slice near the end of the audio is widened back to the 400 samples the features
// need; none when the whole audio is shorter than that.
std::optional<std::pair<std::uint64_t, std::uint64_t>> embedding_slice(const pyannote::SpeakerRun& run,
                                                                        std::uint64_t n_samples);

// One turn per run over its full frame range with its label, sorted by start (stable), and turns of
// one speaker at most 0.3 s apart (or overlapping) joined.
std::vector<SpeakerTurn> assemble_turns(std::span<const pyannote::SpeakerRun> runs,
                                        std::span<const std::int32_t> labels);

}  // namespace talvora_offline_lib::pipeline::diarization
