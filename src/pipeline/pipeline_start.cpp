/*
 * Chooses one road for a job and runs the sequential road's steps itself. Source kind is decided
 * first, then whether the parallel flag survives the core count, and only then is the job handed
 * to the parallel step or run here in sequence. Most steps are called through function slots in
 * the run context: an empty slot on the chosen road ends the run with an error, except reflow,
 * without which the segments pass unchanged. A failing step returns at once, so the transcript is
 * finished only after all earlier steps succeeded.
 */
#include "pipeline/pipeline_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "jobs/queue.hpp"
#include "pipeline/after_job.hpp"
#include "pipeline/document_path.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/status.hpp"
#include "pipeline/stt/tuning.hpp"
#include "pipeline/diarization/sessions.hpp"
#include "pipeline/transcribe_arm.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

std::uint64_t elapsed_ms(RunClock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(RunClock::now() - started).count());
}

std::unexpected<std::string> missing_step(std::string_view step) {
  return err(fmt::format("pipeline step not available: {}", step));
}

void release_llm_for_transcription(RunContext& ctx) {
  if (ctx.after_job) ctx.after_job->release_llm_for_transcription();
}

RunResult<RunReport> run_sequential_flavour(RunContext& ctx, jobs::QueuedJob& job) {
  release_llm_for_transcription(ctx);
  // Started after the language model's release, so the reported total leaves that time out. The
  // meeting path receives the same starting point.
  const RunClock::time_point started = RunClock::now();
  emit_info(*ctx.events, fmt::format("pipeline start: {}", job.path), job.job_id);

  if (job.job_id) TRY(mark_job_running_step(*ctx.db, *job.job_id));
  if (job.cancel.is_cancelled()) return cancelled_run();

  const std::filesystem::path media(job.path);
  const std::filesystem::path sidecar = meeting_sidecar_path(media);
  // Asked before decoding, so a meeting recording is handed on with its media still undecoded.
  if (TRY(meeting_sidecar_present(sidecar, job.cancel))) {
    if (!ctx.paths.meeting) return missing_step("meeting path");
    return ctx.paths.meeting(ctx, job, started, sidecar);
  }

  // Both slots are checked up front, so a missing sequential step shows before a long decode
  // rather than after it.
  if (!ctx.paths.decode || !ctx.paths.sequential) return missing_step("decode");
  emit_job_progress(*ctx.events, "decode", job.job_id, 0.0);
  DecodedAudio audio = TRY(ctx.paths.decode(media, job.cancel));
  emit_job_progress(*ctx.events, "decode", job.job_id, 100.0);
  emit_info(*ctx.events,
            fmt::format("decoded {:.2f}s of audio in {} ms (peak |amp| {:.3f})", audio.duration_s, audio.decode_ms,
                        audio.peak_abs),
            job.job_id);

  PathResult path = TRY(ctx.paths.sequential(ctx, audio.samples, audio.duration_s, job, "mixed", job.diarization));
  const double duration_s = audio.duration_s;
  // The samples are not needed past this point; a long recording's buffer is large.
  audio.samples = {};
  // Assigning an empty list clears the buffer but can keep its capacity; this call asks for the
  // memory back.
  audio.samples.shrink_to_fit();

  std::vector<db::Segment> segments =
      ctx.paths.reflow ? ctx.paths.reflow(std::move(path.segments), job.paragraph_style) : std::move(path.segments);
  // Taken after reflow and before the finishing step, so the total does not include storing the
  // transcript.
  const std::uint64_t total_ms = elapsed_ms(started);
  auto profile = build_pipeline_profile(job, total_ms, duration_s);
  std::optional<std::string> language;
  // An empty language string is passed on as no language at all.
  if (!path.language.empty()) language = path.language;
  TRY(finish_transcript(ctx, job, std::move(segments), path.speakers, std::move(language), std::move(profile),
                        duration_s));

  RunReport report = build_run_report(job, total_ms, duration_s);
  emit_info(*ctx.events, fmt::format("pipeline done: {:.2f}s in {} ms", duration_s, total_ms), job.job_id);
  return report;
}

}  // namespace

bool parallel_path_pays(bool diarizing, std::optional<std::uint32_t> recognition_threads, std::uint32_t cores) {
  if (!diarizing || stt::tuning::read_switch("TALVORA_PARALLEL_ALWAYS", false)) return true;
  // Both arms as the parallel path sizes them: recognition's count cut for the diarizer, and the
  // diarizer's own share of the cores.
  std::optional<std::uint32_t> job = recognition_threads;
  // With neither a job count nor the environment setting, the cores are used, held between 1 and
  // 16: 32 cores give 16, and 0 gives 1. If only the environment setting exists, the count stays
  // empty for arm_thread_budget to settle.
  if (!job && !stt::tuning::read_u64("TALVORA_WHISPER_THREADS")) job = std::clamp<std::uint32_t>(cores, 1, 16);
  const std::uint32_t recognition = arm_thread_budget(job, true).value_or(1);
  const std::uint32_t diarizer = diarization::sortformer_threads(diarization::DiarizeShare::BesideWhisper, cores);
  // An exact fit still pays: on 8 cores, 5 recognition threads and 3 for the diarizer pass, while
  // 5 and 4 do not.
  return recognition + diarizer <= cores;
}

std::filesystem::path meeting_sidecar_path(const std::filesystem::path& media) {
  std::filesystem::path sidecar = media;
  // Only the last extension is replaced, and the dot is supplied: "talk.part1.wav" gives
  // "talk.part1.sysvad.json". Recordings differing only in that extension share one side-car.
  sidecar.replace_extension("sysvad.json");
  return sidecar;
}

RunResult<bool> meeting_sidecar_present(const std::filesystem::path& sidecar,
                                        const util::runtime::CancellationToken& cancel) {
  auto state = util::outside::stat(sidecar.string(), cancel, util::runtime::kNoDeadline, "the job was cancelled");
  // Cancellation is told apart first, because a cancelled wait also arrives as a failed look and
  // would otherwise read as a media error.
  if (!state && cancel.is_cancelled()) return cancelled_run();
  if (!state) return std::unexpected(RunError(fmt::format("read the media: {}", state.error())));
  // Nothing to read there means: not a meeting recording.
  return state->has_value();
}

RunResult<RunReport> run_pipeline(RunContext& ctx, jobs::QueuedJob job) {
  // A document never takes a speech path, whatever flags a retry rebuilt for it: no speech model,
  // no speaker model, no notice about either.
  if (job.source_kind != "audio") {
    RunReport report = TRY(run_document_ingest(ctx, job));
    return report;
  }
  // hardware_concurrency may return 0 when the count is unknown; a diarizing job then goes
  // sequential unless the override is set.
  if (job.parallel && !parallel_path_pays(job.diarization, job.whisper_threads, std::thread::hardware_concurrency())) {
    emit_info(*ctx.events, "sequential path: recognition and diarization would share cores, so the speakers are found first",
              job.job_id);
    job.parallel = false;
  }
  if (job.parallel) {
    if (!ctx.paths.parallel) return missing_step("parallel path");
    // The real parallel step moves the job out through this reference, so it must not be read
    // after the call.
    return ctx.paths.parallel(ctx, job);
  }
  return run_sequential_flavour(ctx, job);
}

}  // namespace talvora_offline_lib::pipeline
