/*
 * Works out which stretches of the decoded samples count as speech, by one of two routes. With the
 * job's switch off, or with no detector model to be had, the answer is a single span from 0 to the
 * duration, and the speech list and probabilities stay empty, so an empty speech list there does
 * not mean silence. Otherwise the model is loaded into the slot held by the run context and the
 * scan runs under that slot's lock.
 */
#include "pipeline/path_steps.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "jobs/queue.hpp"
#include "models/models_folder.hpp"
#include "pipeline/chunker.hpp"
#include "pipeline/progress.hpp"
#include "util/outside_path.hpp"

namespace talvora_offline_lib::pipeline {

Result<VoiceActivity> find_voice_activity(RunContext& ctx, std::span<const float> samples, double duration_s,
                                          const jobs::QueuedJob& job) {
  VoiceActivity va;
  if (!job.use_vad) {
    va.padded.push_back(VadSpan{0.0, duration_s});
    return va;
  }
  // Without the voice detector's model the whole recording is recognised: slower over long
  // silences, but a missing helper model does not stop a first transcript.
  const std::filesystem::path folder = TRY(models::models_dir(ctx.data_dir, job.cancel));
  // The slot is asked first, so a loaded model needs no look at the disk. The read guard is a
  // temporary that ends with this condition, before the load and the write lock below.
  if (!ctx.vad->read()->has_value() &&
      !TRY(util::outside::is_regular_file((folder / std::string(kVadModelFile)).string(), job.cancel,
                                          util::runtime::kNoDeadline))) {
    emit_notice(*ctx.events,
                fmt::format("Voice detection is not installed, so the whole recording is transcribed, silences "
                            "included. To skip silences, place {} in the models folder ({}).",
                            kVadModelFile, folder.string()),
                job.job_id);
    va.padded.push_back(VadSpan{0.0, duration_s});
    return va;
  }
  emit_job_progress(*ctx.events, "vad", job.job_id, 0.0);
  TRY(load_vad_session(ctx.data_dir, *ctx.vad, {.cancel = job.cancel}));
  // The lambda limits the write guard to the scan. The slot is checked again inside because no
  // lock is held between the load and this point.
  Result<VadScan> scan = [&]() -> Result<VadScan> {
    auto guard = ctx.vad->write();
    if (!*guard) return err("silero-vad model not downloaded");
    return vad_speech_spans(**guard, samples, [&] { return !job.cancel.is_cancelled(); });
  }();
  // Checked before the scan's own result, so a stopped job reports "cancelled" whatever the
  // interrupted scan returned.
  if (job.cancel.is_cancelled()) return err("cancelled");
  if (!scan) return err(std::move(scan).error());
  emit_job_progress(*ctx.events, "vad", job.job_id, 100.0);
  va.speech = std::move(scan->spans);
  va.probabilities = std::move(scan->probabilities);
  // Copied, not moved: the widening below changes its list in place, and the spans as heard must
  // survive it.
  va.padded = va.speech;
  pad_vad_spans(va.padded, vad_pad_seconds(), duration_s);
  return va;
}

}  // namespace talvora_offline_lib::pipeline
