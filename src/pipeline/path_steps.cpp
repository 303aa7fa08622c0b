#include "pipeline/path_steps.hpp"

#include "jobs/queue.hpp"
#include "pipeline/chunker.hpp"
#include "pipeline/progress.hpp"

namespace talvora_offline_lib::pipeline {

Result<VoiceActivity> find_voice_activity(RunContext& ctx, std::span<const float> samples, double duration_s,
                                          const jobs::QueuedJob& job) {
  VoiceActivity va;
  if (!job.use_vad) {
    va.padded.push_back(VadSpan{0.0, duration_s});
    return va;
  }
  emit_job_progress(*ctx.events, "vad", job.job_id, 0.0);
  TRY(load_vad_session(ctx.data_dir, *ctx.vad));
  Result<VadScan> scan = [&]() -> Result<VadScan> {
    auto guard = ctx.vad->write();
    if (!*guard) return err("silero-vad model not downloaded");
    return vad_speech_spans(**guard, samples, [&] { return !job.cancel.is_cancelled(); });
  }();
  if (job.cancel.is_cancelled()) return err("cancelled");
  if (!scan) return err(std::move(scan).error());
  emit_job_progress(*ctx.events, "vad", job.job_id, 100.0);
  va.speech = std::move(scan->spans);
  va.probabilities = std::move(scan->probabilities);
  va.padded = va.speech;
  pad_vad_spans(va.padded, vad_pad_seconds(), duration_s);
  return va;
}

}  // namespace talvora_offline_lib::pipeline
