/*
 * Turns a gated mono meeting recording into a transcript that tells the microphone from the far
 * side. The recording is decoded, and the side-car's total of far-side speech then helps pick the
 * route. An in-person meeting goes through the sequential path with diarization; the two call
 * modes differ in how the segments are recognised and share attribution, remote speaker labelling,
 * merging and reflow. Attribution must precede labelling, which looks for segments marked remote
 * and still needs the decoded samples. Decoding, the sequential path and reflow can each be
 * replaced through ctx.paths.
 */
#include "pipeline/meeting_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "editing/reflow.hpp"
#include "jobs/queue.hpp"
#include "models/catalog.hpp"
#include "models/models_folder.hpp"
#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/meeting_attribution.hpp"
#include "pipeline/meeting_remote.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/prompt.hpp"
#include "pipeline/run_context.hpp"
#include "pipeline/segments.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "util/text.hpp"
#include "pipeline/stt/tuning.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

std::uint64_t elapsed_ms(RunClock::time_point started) {
  const auto now = RunClock::now();
  // A negative difference cast to unsigned would become a huge duration, so it counts as zero.
  if (now < started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

// The steps the job run may have replaced (tests do); the real ones otherwise.
Result<DecodedAudio> decode(RunContext& ctx, const jobs::QueuedJob& job) {
  if (ctx.paths.decode) return ctx.paths.decode(job.path, job.cancel);
  return decode_with_cancel(job.path, job.cancel);
}

RunResult<PathResult> sequential(RunContext& ctx, const std::vector<float>& samples, double duration_s,
                                 jobs::QueuedJob& job, std::string_view source, bool diarize) {
  if (ctx.paths.sequential) return ctx.paths.sequential(ctx, samples, duration_s, job, source, diarize);
  return run_sequential_path(ctx, samples, duration_s, job, source, diarize);
}

std::vector<db::Segment> reflow(RunContext& ctx, std::vector<db::Segment> segments, jobs::ParagraphStyle style) {
  if (ctx.paths.reflow) return ctx.paths.reflow(std::move(segments), style);
  return editing::reflow_engine(std::move(segments), style);
}

// The whole recording in one engine call; the segments are all "local" until attribution.
RunResult<std::vector<db::Segment>> transcribe_continuous(RunContext& ctx, jobs::QueuedJob& job,
                                                          const std::vector<float>& samples) {
  const std::filesystem::path model_path = TRY(models::installed_model_path(ctx.data_dir, job.model_id, job.cancel));
  // An unset count and an explicit 0 both become one thread.
  const std::uint32_t load_threads = std::max<std::uint32_t>(job.whisper_threads.value_or(1), 1);
  AcquiredEngine engine = TRY(acquire_job_engine(ctx.stt, job.model_id, model_path, load_threads, {job.cancel}));
  // A cancel that arrived while the engine was being acquired ends the run before recognition
  // starts.
  if (job.cancel.is_cancelled()) return cancelled_run();
  emit_job_progress(*ctx.events, "transcribe", job.job_id, 0.0);

  const stt::DecodeHint hint = build_decode_prompt(job.model_id.starts_with("parakeet-"), job.vocabulary);
  const bool background = job.performance_mode == jobs::PerformanceMode::maxresponsiveness;
  // The cap of 1024 keeps the cast to a signed type in range; an unset count is passed on as
  // unset, unlike the load count above.
  const std::optional<std::int32_t> threads =
      job.whisper_threads ? std::optional(static_cast<std::int32_t>(std::min<std::uint32_t>(*job.whisper_threads, 1024)))
                          : std::nullopt;
  std::optional<std::string_view> language;
  // This is a view into job.language, so the job's language has to stay unchanged until the engine
  // call returns.
  if (job.language) language = *job.language;
  auto transcript = ctx.stt->stt_transcribe(job.model_id, model_path, samples, language, threads, hint, background, {},
                                            {job.cancel});
  // The engine is no longer needed once the call returns, so the lease is given back before the
  // result is examined, on success and failure alike.
  engine.lease.release();
  if (!transcript) return err(std::move(transcript).error());
  emit_job_progress(*ctx.events, "transcribe", job.job_id, 100.0);

  std::vector<db::Segment> segments;
  for (const auto& chunk : transcript->chunks) {
    if (util::text::trim(chunk.text).empty()) continue;
    std::string text = strip_leading_dashes(chunk.text);
    // Stripping can empty a text that passed the blank test above, so it is tested again.
    if (text.empty()) continue;
    db::Segment seg;
    // A placeholder: attribution rebuilds segments that have words and sets the local key on
    // wordless local ones, and the remote labelling overwrites the rest.
    seg.speaker_key = "SPEAKER_??";
    seg.text = std::move(text);
    for (const auto& w : collect_chunk_words(chunk.words)) seg.words.push_back(to_db_word(w));
    seg.source = "local";
    seg.start_seconds = chunk.start;
    seg.end_seconds = chunk.end;
    segments.push_back(std::move(seg));
  }
  return segments;
}

// Sends the mix through the sequential path with source "mixed" and diarization on, so speakers
// and language come from that path's result rather than from the side-car. remote_total and
// minimum serve the notice only.
RunResult<RunReport> run_in_person(RunContext& ctx, jobs::QueuedJob& job, RunClock::time_point started,
                                   DecodedAudio audio, double remote_total, std::optional<double> minimum) {
  const std::string reason = minimum ? fmt::format("< {:.1f}s", *minimum) : std::string("no far-side speech");
  emit_info(*ctx.events,
            fmt::format("meeting: {:.1f}s system audio ({}) — in-person, diarizing the mic acoustically", remote_total,
                        reason),
            job.job_id);
  const double duration_s = audio.duration_s;
  PathResult path = TRY(sequential(ctx, audio.samples, duration_s, job, "mixed", true));
  audio.samples = {};
  auto segments = reflow(ctx, std::move(path.segments), job.paragraph_style);
  std::optional<std::string> language;
  if (!path.language.empty()) language = path.language;
  TRY(finish_transcript(ctx, job, std::move(segments), path.speakers, std::move(language), std::nullopt, duration_s));
  const std::uint64_t total_ms = elapsed_ms(started);
  RunReport report = build_run_report(job, total_ms, duration_s);
  emit_info(*ctx.events, fmt::format("meeting done (in-person): {:.2f}s in {} ms", duration_s, total_ms), job.job_id);
  return report;
}

}  // namespace

double remote_speech_total(const std::vector<SysVadInterval>& intervals) {
  double total = 0.0;
  // An interval that ends before it starts adds nothing: 1 to 3 and 5 to 4 give 2.0. Neither the
  // hangover nor the start lead is applied here.
  for (const auto& iv : intervals) total += std::max(iv.end - iv.start, 0.0);
  return total;
}

std::optional<double> meeting_min_remote_seconds() {
  return stt::tuning::read_f64("TALVORA_MEETING_MIN_REMOTE_SECONDS");
}

bool meeting_continuous() { return stt::tuning::read_switch("TALVORA_MEETING_CONTINUOUS", false); }

// With a minimum of 3.0, a total of 2.9 is in-person and exactly 3.0 is a call. A minimum of 0
// makes every recording a call, even one with a total of 0, since the comparison is strict.
MeetingMode choose_meeting_mode(double remote_total, std::optional<double> min_remote_seconds, bool continuous) {
  // A far side that spoke at all makes a call: the person at the microphone is "You" however
  // briefly the other side spoke. Only a recording whose far side never spoke is a meeting in one
  // room, whose voices are told apart acoustically.
  const bool in_person = min_remote_seconds ? remote_total < *min_remote_seconds : remote_total <= 0.0;
  if (in_person) return MeetingMode::in_person;
  return continuous ? MeetingMode::continuous : MeetingMode::per_clip;
}

RunResult<RunReport> run_meeting_path(RunContext& ctx, jobs::QueuedJob& job, RunClock::time_point started,
                                      const std::filesystem::path& sidecar) {
  emit_info(*ctx.events, fmt::format("meeting transcription (gated mono): {}", job.path), job.job_id);
  emit_job_progress(*ctx.events, "decode", job.job_id, 0.0);
  DecodedAudio audio = TRY(decode(ctx, job));
  emit_job_progress(*ctx.events, "decode", job.job_id, 100.0);

  const SysVadFile sysvad = TRY(read_sysvad_file(sidecar));
  const std::optional<double> minimum = meeting_min_remote_seconds();
  const double remote_total = remote_speech_total(sysvad.intervals);
  const MeetingMode mode = choose_meeting_mode(remote_total, minimum, meeting_continuous());
  // The audio is handed over here; the lines below run only for the two call modes.
  if (mode == MeetingMode::in_person) return run_in_person(ctx, job, started, std::move(audio), remote_total, minimum);

  std::vector<db::Segment> segments;
  if (mode == MeetingMode::continuous) {
    emit_info(*ctx.events, "meeting transcription mode: continuous (whole-buffer, whisper native seek)", job.job_id);
    segments = TRY(transcribe_continuous(ctx, job, audio.samples));
  } else {
    emit_info(*ctx.events, "meeting transcription mode: per-VAD-clip chunks (default)", job.job_id);
    // Only the segments matter: speakers and language come from the attribution below.
    segments = TRY(sequential(ctx, audio.samples, audio.duration_s, job, "local", false)).segments;
  }

  const auto timeline = prepare_remote_intervals(sysvad.intervals, sysvad_hangover_ms());
  segments = attribute_meeting_words(std::move(segments), timeline, meeting_snap_boundaries());

  std::set<std::string> keys;
  // Needs the whole recording's samples to cut out the remote clips, and adds the key of each
  // remote segment to the set; the local key is added separately below.
  TRY(label_remote_speakers(ctx, job, segments, audio.samples, keys));
  const bool any_local = std::any_of(segments.begin(), segments.end(), [](const db::Segment& s) { return s.source == "local"; });
  if (any_local) keys.insert(kLocalSpeakerKey);
  const double duration_s = audio.duration_s;
  audio.samples = {};

  // Merging comes after labelling because it compares speaker keys; before that, remote segments
  // cut from words would all look like one speaker.
  segments = reflow(ctx, merge_adjacent_segments(std::move(segments)), job.paragraph_style);
  const std::vector<std::string> speakers(keys.begin(), keys.end());
  TRY(finish_transcript(ctx, job, std::move(segments), speakers, std::nullopt, std::nullopt, duration_s));
  const std::uint64_t total_ms = elapsed_ms(started);
  RunReport report = build_run_report(job, total_ms, duration_s);
  emit_info(*ctx.events, fmt::format("meeting done: {:.2f}s in {} ms", duration_s, total_ms), job.job_id);
  return report;
}

}  // namespace talvora_offline_lib::pipeline
