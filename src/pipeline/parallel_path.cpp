/*
 * Runs one job from queue entry to report, with recognition and speaker diarization side by side.
 * Documents and meeting recordings branch off early to their own paths. For other audio, the voice
 * scan either finishes first or runs beside recognition and feeds it; both tasks are then awaited,
 * their results fused, and the transcript of a job with an id is stored. The tasks read one shared
 * sample buffer, and the recognition task also refers to the run's engine lease. Small guard
 * objects therefore wait for unfinished tasks on early returns, so their place among the
 * declarations matters.
 */
#include "pipeline/parallel_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <set>
#include <system_error>

#include "editing/reflow.hpp"
#include "jobs/queue.hpp"
#include "models/models_folder.hpp"
#include "pipeline/after_job.hpp"
#include "pipeline/chunker.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/diarization/arm.hpp"
#include "pipeline/diarization/select.hpp"
#include "pipeline/document_path.hpp"
#include "pipeline/path_steps.hpp"
#include "pipeline/pipeline_start.hpp"
#include "pipeline/postprocess.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/progress_share.hpp"
#include "pipeline/prompt.hpp"
#include "pipeline/segments.hpp"
#include "pipeline/status.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/text_rules.hpp"
#include "pipeline/transcribe_arm.hpp"
#include "pipeline/stt/tuning.hpp"
#include "pipeline/voice_feed.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

std::uint64_t ms_since(RunClock::time_point started) {
  const auto elapsed = RunClock::now() - started;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Spans are summed one by one, so overlapping spans count twice; a reversed span counts as zero.
double span_seconds(const std::vector<VadSpan>& spans) {
  double total = 0.0;
  for (const VadSpan& s : spans) total += std::max(0.0, s.end - s.start);
  return total;
}


// The arm's own result, or "{side} join: {cause}" when its task failed.
template <typename T>
Result<T> join_arm(std::future<Result<T>>& future, std::string_view side) {
  try {
    // get() rethrows what the task threw and leaves the future invalid, which the waiting guards
    // in run_path check.
    return future.get();
  } catch (...) {
    return err(fmt::format("{} join: {}", side, util::runtime::task_failure_cause(std::current_exception())));
  }
}

// Unset stays unset; a set count is capped at 1024, which also keeps the signed cast in range.
std::optional<std::int32_t> engine_threads(std::optional<std::uint32_t> threads) {
  if (!threads) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::uint32_t>(*threads, 1024));
}

void log_voice_activity(RunContext& ctx, const VoiceActivity& va, double duration_s, std::uint64_t vad_ms,
                        const jobs::QueuedJob& job);

Result<VoiceActivity> timed_voice_activity(RunContext& ctx, std::span<const float> samples, double duration_s,
                                           const jobs::QueuedJob& job, std::uint64_t& vad_ms) {
  const RunClock::time_point started = RunClock::now();
  VoiceActivity va = TRY(find_voice_activity(ctx, samples, duration_s, job));
  vad_ms = ms_since(started);
  // Without the job's VAD the activity is still returned, but the time is reported as 0 and no
  // scan summary is emitted.
  if (!job.use_vad) {
    vad_ms = 0;
    return va;
  }
  log_voice_activity(ctx, va, duration_s, vad_ms, job);
  return va;
}

void log_voice_activity(RunContext& ctx, const VoiceActivity& va, double duration_s, std::uint64_t vad_ms,
                        const jobs::QueuedJob& job) {
  float max_p = 0.0f;
  double sum_p = 0.0;
  for (float p : va.probabilities) {
    max_p = std::max(max_p, p);
    sum_p += p;
  }
  // No probabilities give a mean of 0 rather than a division by zero.
  const double mean_p = va.probabilities.empty() ? 0.0 : sum_p / static_cast<double>(va.probabilities.size());
  const double pad = vad_pad_seconds();
  emit_info(*ctx.events,
            fmt::format("VAD found {} speech segments ({:.2f}s speech / {:.2f}s total, max p={:.3f} mean p={:.3f}, "
                        "{} ms); padded to {:.2f}s at {} ms",
                        va.speech.size(), span_seconds(va.speech), duration_s, max_p, mean_p, vad_ms,
                        span_seconds(va.padded), static_cast<std::int64_t>(std::llround(pad * 1000.0))),
            job.job_id);
}

// One of the run's tasks on a thread of its own: recognition, diarization and the scan may wait for
// a long time (media on a mount that stopped answering, the compute permit, a model's load), so none
// holds a thread of a fixed pool. Like the queue worker whose job it serves, the thread runs its own
// blocking steps itself. The future's end waits for the thread.
template <typename F>
auto spawn_run_task(F fn) -> std::future<std::invoke_result_t<F&>> {
  return std::async(std::launch::async, [fn = std::move(fn)]() mutable {
    const util::runtime::BlockingWorkHere here;
    return fn();
  });
}

// TALVORA_OVERLAP_VAD: on unless "0" or "false"; off, the scan ends before recognition starts.
bool overlap_vad_enabled() { return stt::tuning::read_switch("TALVORA_OVERLAP_VAD", true); }

// The voice detector's scan on a task of its own, publishing to `feed` as it goes; the feed is
// finished however the task ends. The task holds the VAD slot's write lock while it scans.
std::future<Result<VadScan>> start_voice_scan(RunContext& ctx, std::shared_ptr<const std::vector<float>> samples,
                                              std::shared_ptr<VoiceFeed> feed, util::runtime::CancellationToken cancel) {
  // Holding the shared pointers by value keeps the samples and the feed alive for the whole scan.
  auto scan = [slot = ctx.vad, samples, feed, cancel]() -> Result<VadScan> {
    try {
      // The inner lambda limits the guard's scope: the slot's lock is given up before the feed is
      // finished and the result returned.
      Result<VadScan> found = [&]() -> Result<VadScan> {
        auto guard = slot->write();
        if (!*guard) return err("silero-vad model not downloaded");
        return vad_speech_spans(**guard, *samples, [&] { return !cancel.is_cancelled(); },
                                [&](std::span<const float> more) { feed->publish(more); });
      }();
      feed->finish(found ? std::nullopt : std::optional<std::string>(found.error()));
      return found;
    } catch (...) {
      feed->finish("VAD scan failed");
      throw;
    }
  };
  try {
    return spawn_run_task(std::move(scan));
  } catch (...) {
    // The task never ran, so nothing else would finish the feed.
    feed->finish("VAD scan failed to start");
    throw;
  }
}

// The scan's result, or its failure as an error (a task that threw included).
Result<VadScan> join_voice_scan(std::future<Result<VadScan>>& task) {
  try {
    return task.get();
  } catch (...) {
    return err(fmt::format("vad: {}", util::runtime::task_failure_cause(std::current_exception())));
  }
}

RunResult<ParallelRunReport> run_path(RunContext& ctx, jobs::QueuedJob& job) {
  if (job.source_kind != "audio") {
    // The document path's report fills the RunReport part; the fields that ParallelRunReport adds
    // keep their defaults, as they do for a meeting below.
    ParallelRunReport report;
    static_cast<RunReport&>(report) = TRY(run_document_ingest(ctx, job));
    return report;
  }
  if (ctx.after_job) ctx.after_job->release_llm_for_transcription();
  // The meeting path gets this start time too, so its total covers the steps from here on.
  const RunClock::time_point started = RunClock::now();
  emit_info(*ctx.events, fmt::format("pipeline start (parallel): {}", job.path), job.job_id);

  // Without an id nothing is marked in the database here, and no transcript is stored at the end.
  if (job.job_id) TRY(mark_job_running_step(*ctx.db, *job.job_id));
  if (job.cancel.is_cancelled()) return cancelled_run();

  const std::filesystem::path media(job.path);
  const std::filesystem::path sidecar = meeting_sidecar_path(media);
  if (TRY(meeting_sidecar_present(sidecar, job.cancel))) {
    RunReport meeting = TRY(ctx.paths.meeting ? ctx.paths.meeting(ctx, job, started, sidecar)
                                              : run_meeting_path(ctx, job, started, sidecar));
    ParallelRunReport report;
    static_cast<RunReport&>(report) = std::move(meeting);
    return report;
  }

  ParallelRunReport report;
  emit_job_progress(*ctx.events, "decode", job.job_id, 0.0);
  DecodedAudio audio = TRY(ctx.paths.decode ? ctx.paths.decode(media, job.cancel) : decode_with_cancel(media, job.cancel));
  emit_job_progress(*ctx.events, "decode", job.job_id, 100.0);
  emit_info(*ctx.events,
            fmt::format("decoded {:.2f}s of audio in {} ms (peak |amp| {:.3f})", audio.duration_s, audio.decode_ms,
                        audio.peak_abs),
            job.job_id);
  const double duration_s = audio.duration_s;
  report.decode_ms = audio.decode_ms;

  const EngineProfile profile = engine_profile_for(job.model_id);
  const bool parakeet = is_parakeet_model(job.model_id);
  // Both arms (and the voice detector's scan) read this one buffer; nothing else holds the samples.
  auto samples = std::make_shared<const std::vector<float>>(std::move(audio.samples));
  // The scan runs beside recognition where recognition can take its chunks as they are found:
  // whisper models, with the job's VAD on and the detector's model at hand.
  bool overlap = job.use_vad && !profile.continuous_chunking && overlap_vad_enabled();
  if (overlap) {
    const std::filesystem::path folder = TRY(models::models_dir(ctx.data_dir, job.cancel));
    // A session already loaded is enough; only otherwise is the model file looked for on disk.
    // With neither, the run takes the branch that handles voice activity before recognition.
    overlap = ctx.vad->read()->has_value() ||
              TRY(util::outside::is_regular_file((folder / std::string(kVadModelFile)).string(), job.cancel,
                                                 util::runtime::kNoDeadline));
  }
  VoiceActivity va;
  std::shared_ptr<VoiceFeed> feed;
  std::future<Result<VadScan>> scan_task;
  // Taken before the model is loaded, so on the overlapping route vad_ms covers loading, scanning
  // and the set-up of the other tasks until the scan is joined.
  const RunClock::time_point vad_started = RunClock::now();
  if (overlap) {
    emit_job_progress(*ctx.events, "vad", job.job_id, 0.0);
    // The session must be in the slot before the task starts, as the scan fails on an empty one.
    TRY(load_vad_session(ctx.data_dir, *ctx.vad, {.cancel = job.cancel}));
    feed = std::make_shared<VoiceFeed>();
    scan_task = start_voice_scan(ctx, samples, feed, job.cancel);
  } else {
    va = TRY(timed_voice_activity(ctx, *samples, duration_s, job, report.vad_ms));
  }
  // From here on every return waits for the scan, which reads the samples and the VAD slot.
  struct ScanJoin {
    // A reference to the outer future: once the scan has been joined, that future is no longer
    // valid and the destructor does nothing.
    std::future<Result<VadScan>>& task;
    ~ScanJoin() {
      if (task.valid()) task.wait();
    }
  } scan_join{scan_task};

  const std::filesystem::path model_path = TRY(models::installed_model_path(ctx.data_dir, job.model_id, job.cancel));
  const std::uint32_t load_threads = std::max<std::uint32_t>(job.whisper_threads.value_or(1), 1);
  AcquiredEngine engine = TRY(acquire_job_engine(ctx.stt, job.model_id, model_path, load_threads, {job.cancel}));
  report.warm = engine.already_resident;
  if (job.cancel.is_cancelled()) return cancelled_run();

  const stt::DecodeHint hint = build_decode_prompt(parakeet, job.vocabulary);
  note_unwritable_terms(hint, *ctx.stt, *ctx.events, job.job_id);

  // select_diarizer tells the user itself when no backend is ready.
  const bool diarizing =
      job.diarization &&
      diarization::select_diarizer(ctx, job.job_id, duration_s,
                                   parakeet ? diarization::DiarizeShare::BesideParakeet
                                            : diarization::DiarizeShare::BesideWhisper,
                                   job.cancel) &&
      ctx.diarizer != nullptr;

  std::vector<AsrChunk> chunks;
  // Shared by both routes: called at once when the voice activity is already known, or after the
  // scan is joined. It needs va.padded to be filled, and sets the report's chunk and padded-speech
  // figures.
  auto pack_chunks = [&] {
    const RunClock::time_point chunking = RunClock::now();
    chunks = pack_asr_chunks(profile.continuous_chunking, duration_s, va.padded, std::nullopt, va.probabilities);
    report.chunk_ms = ms_since(chunking);
    emit_info(*ctx.events,
              fmt::format("chunker packed {} VAD segments into {} ASR chunks ({} ms, speaker-agnostic)",
                          va.padded.size(), chunks.size(), report.chunk_ms),
              job.job_id);
    report.padded_speech_s = span_seconds(va.padded);
    report.padded_spans = va.padded.size();
    report.chunk_count = chunks.size();
  };
  if (!overlap) {
    pack_chunks();
    // Stops before either task starts; on the overlapping route the same test can come only after
    // the scan.
    if (chunks.empty()) return err(std::string(kNoSpeechReason));
  }

  const RunClock::time_point arms_started = RunClock::now();
  auto share = std::make_shared<ProgressShare>();
  share->events = ctx.events;
  share->job_id = job.job_id;
  share->diarizing.store(diarizing, std::memory_order_relaxed);

  // The speaker arm needs no speech spans, so it starts beside the scan; its own token lets a run
  // that found no speech stop it.
  util::runtime::CancellationToken diarize_cancel;
  // Cancelling the job also stops diarization, while stopping diarization through its own token
  // leaves the job's token untouched.
  const util::runtime::CancelCallback job_cancelled =
      job.cancel.on_cancel([diarize_cancel]() mutable { diarize_cancel.cancel(); });
  std::future<Result<diarization::ArmResult>> diarize_task;
  if (diarizing) {
    // The limit is capped at 1 << 20 before narrowing, so a large 64-bit value cannot wrap to a
    // small one: 4294967297 would otherwise become 1.
    const std::optional<std::uint32_t> max_speakers =
        job.max_speakers ? std::optional(static_cast<std::uint32_t>(std::min<std::uint64_t>(*job.max_speakers, 1u << 20)))
                         : std::nullopt;
    diarize_task = spawn_run_task(
        [max_speakers, share, samples, slot = ctx.diarizer, cancel = diarize_cancel]() {
          return diarization::diarize_arm(max_speakers, share, samples, *slot, cancel);
        });
  } else {
    // A future that is already fulfilled lets await_arms treat runs with and without diarization
    // alike.
    std::promise<Result<diarization::ArmResult>> ready;
    ready.set_value(empty_diarize_task());
    diarize_task = ready.get_future();
  }
  struct DiarizeJoin {
    std::future<Result<diarization::ArmResult>>& task;
    util::runtime::CancellationToken& cancel;
    // On an early return the remaining diarization is of no use, so it is cancelled before the
    // wait. After await_arms the future is invalid and no cancel is sent.
    ~DiarizeJoin() {
      if (!task.valid()) return;
      cancel.cancel();
      task.wait();
    }
  } diarize_join{diarize_task, diarize_cancel};

  // On the overlapping route `chunks` and `va.speech` are still empty here and recognition gets
  // its work through `feed`; on the other route `feed` is null and the packed chunks are complete.
  // The thread budget takes into account whether diarization runs beside it.
  TranscribeArmInput input{
      .hint = hint,
      .chunks = chunks,
      .speech_spans = va.speech,
      .feed = feed,
      .duration_s = duration_s,
      .language = job.language,
      .threads = engine_threads(arm_thread_budget(job.whisper_threads, diarizing)),
      .profile = profile,
      .progress = share,
      .samples = samples,
      .cancel = job.cancel,
      .background = job.performance_mode == jobs::PerformanceMode::maxresponsiveness,
  };
  // Each task owns copies of what it reads, so neither depends on the other's lifetime; the
  // engine lease stays with the run, which waits for both tasks below before it goes on.
  const JobEngineLease& lease = engine.lease;
  std::future<Result<TranscribeArmResult>> whisper_task;
  try {
    whisper_task = spawn_run_task(
        [&lease, input = std::move(input)]() mutable { return transcribe_arm(lease, std::move(input)); });
  } catch (...) {
    // A thread that could not be started becomes a failed future, so await_arms still waits for
    // diarization and reports the cause as a whisper join error.
    std::promise<Result<TranscribeArmResult>> failed;
    failed.set_exception(std::current_exception());
    whisper_task = failed.get_future();
  }
  // The recognition task reads the lease: every return below waits for it first.
  struct ArmJoin {
    // This guard is declared last and so destroyed first of the three: recognition ends before
    // diarization is cancelled and the scan waited for.
    std::future<Result<TranscribeArmResult>>& task;
    ~ArmJoin() {
      if (task.valid()) task.wait();
    }
  } arm_join{whisper_task};

  if (overlap) {
    // The steps below need the full span list, so the run waits here while recognition and
    // diarization go on.
    Result<VadScan> scan = join_voice_scan(scan_task);
    report.vad_ms = ms_since(vad_started);
    // Tested before the scan's own result, so a cancelled job is reported as cancelled even if the
    // scan ended in an error.
    if (job.cancel.is_cancelled()) return cancelled_run();
    if (!scan) return err(std::move(scan).error());
    va.speech = std::move(scan->spans);
    va.probabilities = std::move(scan->probabilities);
    // va.speech keeps the detector's own bounds and only the copy is padded. Both are used later:
    // the padded spans for packing, the others for the empty-transcript error.
    va.padded = va.speech;
    pad_vad_spans(va.padded, vad_pad_seconds(), duration_s);
    log_voice_activity(ctx, va, duration_s, report.vad_ms, job);
    pack_chunks();
    if (chunks.empty()) return err(std::string(kNoSpeechReason));
  }
  va.probabilities = {};

  Result<ArmResults> arms = await_arms(diarize_task, whisper_task);
  const std::uint64_t wall_ms = ms_since(arms_started);
  if (!arms) return err(std::move(arms).error());
  // These point into `arms`, which has to outlive them; the parts are moved out further down.
  diarization::ArmResult* diarized = &arms->diarized;
  TranscribeArmResult* recognised = &arms->recognised;

  report.diarize_ms = diarized->elapsed_ms;
  report.transcribe_ms = recognised->elapsed_ms;
  // The time saved by running side by side: 4000 ms and 6000 ms within 6500 ms of wall time give
  // 3.50 s. The signed casts let a negative difference clamp to 0 instead of wrapping.
  const double overlap_s =
      static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(report.diarize_ms + report.transcribe_ms) -
                                                     static_cast<std::int64_t>(wall_ms),
                                                 0)) /
      1000.0;
  emit_info(*ctx.events,
            fmt::format("parallel arms done: diarize {} ms, whisper {} ms \u2014 wall {} ms ({:.2f}s overlap)",
                        report.diarize_ms, report.transcribe_ms, wall_ms, overlap_s),
            job.job_id);

  std::vector<ChunkTranscript> transcripts = std::move(recognised->chunks);
  std::vector<SpeakerTurn> turns = std::move(diarized->turns);
  const std::optional<double> mean = postprocess_chunks(parakeet, transcripts, job.vocabulary.verbatim, job.language);
  // Also true for an empty transcript list, since none_of holds on an empty range. Only profiles
  // with continuous chunking end in an error here; others go on without words.
  if (profile.continuous_chunking &&
      std::none_of(transcripts.begin(), transcripts.end(), [](const ChunkTranscript& c) { return !c.words.empty(); }))
    return std::unexpected(empty_transcript_error(va.speech));
  warn_unsupported_language(*ctx.events, mean, job.job_id);

  if (!turns.empty()) largest_overlap_speaker(transcripts, turns);
  const RunClock::time_point fusing = RunClock::now();
  std::vector<FusedPiece> fused = fuse_words_and_turns(transcripts, turns, diarized->from_sortformer);
  report.fusion_ms = ms_since(fusing);

  // Turns repeat speakers, so a set counts them: turns of speakers 0, 1 and 0 give 2.
  std::set<std::int32_t> speakers;
  for (const SpeakerTurn& t : turns) speakers.insert(t.speaker);
  report.speaker_count = speakers.size();
  const std::uint64_t total_ms = ms_since(started);
  // Overwrites the whole RunReport part, so a value put into one of its fields before this line is
  // lost.
  static_cast<RunReport&>(report) = build_run_report(job, total_ms, duration_s);
  std::optional<std::string> profile_json = build_pipeline_profile(job, total_ms, duration_s);
  // Built from the chunk transcripts, so the paragraph style applied to the stored segments does
  // not affect it.
  for (const ChunkTranscript& c : transcripts) append_with_space(report.text, c.text);

  if (job.job_id) {
    std::vector<std::string> keys = job_speaker_keys(turns, fused, transcripts);
    // Without fused pieces the segments come straight from the transcripts, so the recognised text
    // can still be stored.
    std::vector<db::Segment> segments =
        fused.empty() ? collect_segments_chain(transcripts, "mixed") : collect_segments(fused, "mixed");
    segments = ctx.paths.reflow ? ctx.paths.reflow(std::move(segments), job.paragraph_style)
                                : editing::reflow_engine(std::move(segments), job.paragraph_style);
    TRY(finish_transcript(ctx, job, std::move(segments), keys, tally_languages(transcripts), std::move(profile_json),
                          duration_s));
  }
  // Recognition has ended by now, so no task reads the lease any more.
  engine.lease.release();

  emit_info(*ctx.events,
            fmt::format("pipeline done (parallel): {:.2f}s in {} ms (RTF {:.3f}, {} chunks, warm={})", duration_s,
                        report.total_ms, report.rtf, report.chunk_count, report.warm),
            job.job_id);
  // Moved last, because the speaker keys, segments and languages above are read from these.
  report.chunks = std::move(transcripts);
  report.turns = std::move(turns);
  report.fused = std::move(fused);
  // Set on this route alone; the document and meeting branches leave the default.
  report.parallel = true;
  return report;
}

}  // namespace

Result<ArmResults> await_arms(std::future<Result<diarization::ArmResult>>& diarize,
                              std::future<Result<TranscribeArmResult>>& whisper) {
  // Neither side is stopped when the other fails: both end before the results are looked at.
  if (diarize.valid()) diarize.wait();
  if (whisper.valid()) whisper.wait();
  Result<diarization::ArmResult> diarized = join_arm(diarize, "diarize");
  Result<TranscribeArmResult> recognised = join_arm(whisper, "whisper");
  // When both failed, the diarization error is the one that is reported.
  if (!diarized) return err(std::move(diarized).error());
  if (!recognised) return err(std::move(recognised).error());
  return ArmResults{std::move(*diarized), std::move(*recognised)};
}

// Takes the job by value, so run_path can work on a reference to a job that stays in place until
// the run returns.
RunResult<ParallelRunReport> run_parallel_path(RunContext& ctx, jobs::QueuedJob job) { return run_path(ctx, job); }

}  // namespace talvora_offline_lib::pipeline
