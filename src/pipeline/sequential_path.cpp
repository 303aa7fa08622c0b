/*
 * Takes one decoded recording from samples to a PathResult on a single thread. run_path finds the
 * speech, diarizes if asked, packs chunks, acquires the engine, transcribes, and then fuses words
 * with turns into segments. The turns are used twice, to cut the chunks and to assign speakers in
 * the fusion. Errors and cancellation leave through the RunResult at the stage where they occur,
 * while a missing diarization backend only costs the speakers. run_sequential_path decides which
 * thread all this runs on.
 */
#include "pipeline/sequential_path.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "jobs/queue.hpp"
#include "models/catalog.hpp"
#include "models/models_folder.hpp"
#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/chunker.hpp"
#include "pipeline/diarization/inline.hpp"
#include "pipeline/fusion.hpp"
#include "pipeline/path_steps.hpp"
#include "pipeline/postprocess.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/prompt.hpp"
#include "pipeline/segments.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

Result<diarization::Diarized> diarize(RunContext& ctx, std::span<const float> samples, double duration_s,
                                      const jobs::QueuedJob& job, bool enabled) {
  // A job without diarization gets an empty result and no "diarize" progress; run_path then goes
  // on as for a recording without turns.
  if (!enabled) return diarization::Diarized{};
  emit_job_progress(*ctx.events, "diarize", job.job_id, 0.0);
  auto diarized = diarization::diarize_inline(ctx, samples, duration_s, job);
  // select_diarizer has told the user already when no backend is ready.
  if (!diarized) return diarization::Diarized{};
  // A backend that ran and failed ends the job here, unlike a missing backend, which just leaves
  // it without turns.
  diarization::Diarized out = TRY(std::move(*diarized));
  emit_job_progress(*ctx.events, "diarize", job.job_id, 100.0);
  return out;
}

bool any_words(const std::vector<ChunkTranscript>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(), [](const ChunkTranscript& c) { return !c.words.empty(); });
}

RunResult<PathResult> run_path(RunContext& ctx, const std::vector<float>& samples, double duration_s,
                            jobs::QueuedJob& job, std::string_view source, bool diarize_job) {
  const EngineProfile profile = engine_profile_for(job.model_id);
  const bool parakeet = is_parakeet_model(job.model_id);

  const VoiceActivity va = TRY(find_voice_activity(ctx, samples, duration_s, job));
  const diarization::Diarized diarization = TRY(diarize(ctx, samples, duration_s, job, diarize_job));

  // An empty list is passed on as none, not as an empty span. The span points into
  // diarization.turns, so `diarization` must stay alive while it is in use.
  const auto turns = diarization.turns.empty()
                         ? std::nullopt
                         : std::optional<std::span<const SpeakerTurn>>(diarization.turns);
  const std::vector<AsrChunk> chunks =
      pack_asr_chunks(profile.continuous_chunking, duration_s, va.padded, turns, va.probabilities);
  // Comes before the model is looked up and acquired, so a recording without chunks never waits
  // for the engine.
  if (chunks.empty()) return err(std::string(kNoSpeechReason));

  const std::filesystem::path model_path = TRY(models::installed_model_path(ctx.data_dir, job.model_id, job.cancel));
  // Loading gets at least one thread: both a missing count and 0 become 1.
  const std::uint32_t load_threads = std::max<std::uint32_t>(job.whisper_threads.value_or(1), 1);
  AcquiredEngine engine = TRY(acquire_job_engine(ctx.stt, job.model_id, model_path, load_threads, {job.cancel}));
  // Catches a cancel that arrived while the engine was being acquired, before "transcribe"
  // progress is reported.
  if (job.cancel.is_cancelled()) return cancelled_run();

  const stt::DecodeHint hint = build_decode_prompt(parakeet, job.vocabulary);
  note_unwritable_terms(hint, *ctx.stt, *ctx.events, job.job_id);
  emit_job_progress(*ctx.events, "transcribe", job.job_id, 0.0);

  stt::whisper::LanguageHints hints;
  hints.picked = stt::parse_language_option(job.language.value_or(""));
  const bool background = job.performance_mode == jobs::PerformanceMode::maxresponsiveness;
  // No count stays none here, unlike the load threads above. The cap is applied before the cast,
  // so a huge unsigned count cannot turn negative: 5000 becomes 1024.
  const std::optional<std::int32_t> threads =
      job.whisper_threads ? std::optional(static_cast<std::int32_t>(std::min<std::uint32_t>(*job.whisper_threads, 1024)))
                          : std::nullopt;

  ChunkRun run;
  run.samples = samples;
  run.chunks = chunks;
  run.speech_spans = va.speech;
  run.hint = hint;
  run.threads = threads;
  run.background = background;
  run.profile = profile;
  run.cancel = job.cancel;
  // Turns a fraction into percent, 0.25 into 25. It captures `ctx` and `job` by reference and so
  // must not be called after run_path has returned.
  run.progress = [&](double fraction) {
    emit_job_progress(*ctx.events, "transcribe", job.job_id, fraction * 100.0);
  };
  std::vector<ChunkTranscript> transcripts = TRY(transcribe_chunk_run(engine.lease, run, hints));

  const std::optional<double> mean =
      postprocess_chunks(parakeet, transcripts, job.vocabulary.verbatim, job.language);
  // Looks at the words as post-processing left them. Only profiles with continuous chunking fail
  // here; the others carry on with a transcript that has no words.
  if (profile.continuous_chunking && !any_words(transcripts)) return std::unexpected(empty_transcript_error(va.speech));
  warn_unsupported_language(*ctx.events, mean, job.job_id);

  const std::vector<FusedPiece> fused =
      fuse_words_and_turns(transcripts, diarization.turns, diarization.from_sortformer);
  PathResult out;
  // The speaker list and the segments make the same choice, fused pieces if there are some and
  // chunks otherwise, so the placeholder key is listed when a piece needs it.
  out.speakers = job_speaker_keys(diarization.turns, fused, transcripts);
  out.segments = fused.empty() ? collect_segments_chain(transcripts, source) : collect_segments(fused, source);
  out.language = tally_languages(transcripts).value_or("");
  // The lease is held until the result is complete, then given back before returning.
  engine.lease.release();
  return out;
}

}  // namespace

// run_path works on the caller's samples and job by reference, so both must stay alive and
// unchanged by others until this returns.
RunResult<PathResult> run_sequential_path(RunContext& ctx, const std::vector<float>& samples, double duration_s,
                                          jobs::QueuedJob& job, std::string_view source, bool diarize) {
  // Recognition holds a thread for minutes; commands must keep answering meanwhile.
  if (util::runtime::task_pool().on_worker_thread())
    return run_blocking_stage("sequential path",
                              [&] { return run_path(ctx, samples, duration_s, job, source, diarize); });
  return run_path(ctx, samples, duration_s, job, source, diarize);
}

}  // namespace talvora_offline_lib::pipeline
