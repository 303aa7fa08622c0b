#pragma once
// Steps that the sequential and the parallel file paths share: voice activity over the decoded
// recording (speech spans as heard, the widened spans the chunker gets, per-window probabilities).
#include <span>
#include <vector>

#include "pipeline/run_context.hpp"
#include "pipeline/vad.hpp"

namespace talvora_offline_lib::pipeline {

struct VoiceActivity {
  std::vector<VadSpan> speech;  // as found, unwidened
  std::vector<VadSpan> padded;  // what the chunker gets
  std::vector<float> probabilities;
};

// With the job's VAD switch off: one padded span over the whole recording, nothing else, no events.
// The same, with a notice naming the file and the models folder, when the VAD model is neither
// loaded nor in the models folder. Otherwise "vad" progress 0 and 100 around the scan, which holds
// the VAD slot's write lock. Errors: "cancelled", those of models_dir, the VAD's load and scan texts.
Result<VoiceActivity> find_voice_activity(RunContext& ctx, std::span<const float> samples, double duration_s,
                                          const jobs::QueuedJob& job);

}  // namespace talvora_offline_lib::pipeline
