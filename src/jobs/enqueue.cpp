/*
 * Makes a transcription job from a request: it settles the model, probes the media for a start
 * timecode, writes the row, gathers notes and vocabulary, and pushes the job to the queue.
 * Whatever can fail without harm to the job, such as the timecode, is only logged. A failure
 * between the written row and the push marks the row as failed, because a row left `queued` with
 * nothing in the queue would wait forever. Database work runs in short steps on the blocking pool,
 * each under the database lock.
 */
#include "jobs/enqueue.hpp"

#include <fmt/format.h>

#include <cmath>

#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/display_names.hpp"
#include "jobs/job.hpp"
#include "jobs/media_use.hpp"
#include "jobs/probe.hpp"
#include "jobs/queue.hpp"
#include "jobs/resources.hpp"
#include "jobs/vocabulary.hpp"
#include "media/media_kind.hpp"
#include "settings/settings_state.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace talvora_offline_lib::jobs {
namespace {

using util::runtime::run_blocking;

// What the row is marked with when the job never reached the queue.
constexpr std::string_view kEnqueueFailedCode = "enqueue_failed";

// Accepts offsets from 0 up to, but not including, 86400 seconds, one day; the finite check is
// separate because NaN would pass both comparisons. An offset of 0 is stored with the timecode
// switched off, while 3600.5 is stored and switched on. The caller only logs a refusal, so the job
// keeps its row without these values.
Status store_detected_timecode(db::Conn& conn, std::string_view job_id, const MediaProbe& probe) {
  const double offset = probe.timecode_offset_seconds;
  if (!std::isfinite(offset) || offset < 0 || offset >= 86400) {
    return err(fmt::format("timecode offset out of range: {}", offset));
  }
  TRY_CTX(conn.execute(
              "UPDATE jobs SET timecode_offset_seconds = ?2, timecode_offset_enabled = ?3, timecode_frame_rate = ?4, "
              "timecode_drop_frame = ?5, timecode_source = ?6 WHERE id = ?1",
              job_id, offset, offset > 0, probe.timecode_frame_rate, probe.timecode_drop_frame, probe.timecode_source),
          "set detected timecode {}", job_id);
  return {};
}

// Runs a database step on the blocking pool under the lock.
template <typename F>
auto db_step(const JobContext& ctx, std::string_view name, F&& f) {
  return run_blocking(name, [&] { return ctx.db->with(f); });
}

}  // namespace

namespace {

using Q = EnqueueJobRequest;
// Only `path` is required. Fields read as optional keep their absence visible, and
// create_and_enqueue_job relies on that: no `model_id` means one is chosen, no `language` is
// stored as "auto", and no `performance_mode` leaves the caller's own `parallel` in force.
constexpr auto kEnqueueJobFields = util::json::fields<Q>(
    "struct EnqueueJobRequest", util::json::required("path", &Q::path), util::json::optional("model_id", &Q::model_id),
    util::json::optional("language", &Q::language), util::json::optional("hotwords", &Q::hotwords),
    util::json::defaulted("verbatim", &Q::verbatim), util::json::defaulted("use_vad", &Q::use_vad),
    util::json::defaulted("enable_diarization", &Q::enable_diarization),
    util::json::optional("max_speakers", &Q::max_speakers), util::json::defaulted("parallel", &Q::parallel),
    util::json::optional("performance_mode", &Q::performance_mode), util::json::optional("name", &Q::name),
    util::json::optional("folder_id", &Q::folder_id), util::json::defaulted("dedupe_by_path", &Q::dedupe_by_path),
    util::json::optional("multilingual_languages", &Q::multilingual_languages),
    util::json::optional("spoken_language_codes", &Q::spoken_language_codes),
    util::json::defaulted("global_vocab_resolved", &Q::global_vocab_resolved),
    util::json::optional("origin", &Q::origin), util::json::optional("session_id", &Q::session_id));

}  // namespace

Status decode_json(const util::json::Value& v, EnqueueJobRequest& out) {
  return util::json::decode_fields(v, out, kEnqueueJobFields);
}

// Moves the notes typed under a recording's session to the job made from it. Copy and delete share
// one transaction, so the text cannot end up in both tables or in neither. Without a draft it
// commits an empty transaction and succeeds, which makes a repeated call harmless.
Status promote_draft(db::Conn& conn, std::string_view session_id, std::string_view job_id) {
  auto tx = TRY_CTX(db::Tx::begin(conn), "promote txn begin");
  // The statement lives only inside this lambda, so the read is over before the writes and the
  // commit begin. An empty optional means there is no draft; an empty draft text is still a draft
  // and is moved.
  auto read = [&]() -> Result<std::optional<std::string>> {
    auto st = TRY(conn.prepare("SELECT content_md FROM meeting_note_drafts WHERE recording_id = ?1"));
    TRY(st.bind(1, session_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(st.get<std::string>(0)));
  };
  auto draft = TRY_CTX(read(), "promote read draft");
  if (draft) {
    const std::int64_t now = util::now_ms();
    // Notes the job already has are replaced by the draft. On that path `created_at` keeps its old
    // value and only the text and `updated_at` change; a new row gets the same time in both
    // columns, since ?3 is used twice.
    TRY_CTX(conn.execute(
                "INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
                "ON CONFLICT(job_id) DO UPDATE SET content_md = excluded.content_md, updated_at = excluded.updated_at",
                job_id, *draft, now),
            "promote insert notes");
    TRY_CTX(conn.execute("DELETE FROM meeting_note_drafts WHERE recording_id = ?1", session_id),
            "promote delete draft");
  }
  TRY_CTX(tx.commit(), "promote commit");
  return {};
}

// Returns nothing because its caller is already reporting the first failure; an error while
// marking the row is logged and goes no further.
void fail_unqueued_job(const JobContext& ctx, std::string_view job_id, std::string_view failure) {
  auto marked = db_step(ctx, "mark enqueue failure", [&](db::Conn& c) -> Status {
    const std::int64_t now = util::now_ms();
    // The condition on `queued` keeps a job whose status has changed in the meantime, for example
    // by a cancel, from being overwritten with this error.
    TRY(c.execute(
        "UPDATE jobs SET status = 'error', error_code = ?2, error_message = ?3, updated_at = ?4, finished_at = ?4 "
        "WHERE id = ?1 AND status = 'queued'",
        job_id, kEnqueueFailedCode, failure, now));
    return {};
  });
  if (marked) {
    TLOG_WARN(kLogTarget, "enqueue failed after the job row was written; marked the job as failed",
              {"job_id", std::string(job_id)}, {"error", std::string(failure)});
  } else {
    TLOG_ERROR(kLogTarget, "could not mark a job that failed to enqueue", {"job_id", std::string(job_id)},
               {"error", marked.error()});
  }
}

// Answers the id of the new job or, with `dedupe_by_path`, of the one already holding the path.
// Errors before the insert leave no row; errors after it leave a row that fail_unqueued_job tries
// to mark as failed.
Result<std::string> create_and_enqueue_job(const JobContext& ctx, EnqueueJobRequest req) {
  // 1. Model.
  std::string model_id;
  // A model named in the request is taken as it stands; the languages matter only when one has to
  // be chosen.
  if (req.model_id) {
    model_id = *req.model_id;
  } else {
    std::vector<std::string> languages;
    // "auto" names no language, so it is left out of the choice. With `language` "auto" and spoken
    // codes "de" and "en" the list is "de", "en"; with `language` "de" it is "de", "de", "en", as
    // duplicates are kept.
    if (req.language && *req.language != "auto") languages.push_back(*req.language);
    if (req.spoken_language_codes)
      languages.insert(languages.end(), req.spoken_language_codes->begin(), req.spoken_language_codes->end());
    model_id = models::resolve_job_engine(ctx.settings.get(), ctx.model_installed, languages);
  }

  // 2-5. Name, id, paragraph style, origin, the row.
  const std::string job_id = util::new_uuid_v4();
  // Read once, here, and sent along with the queued job, so a later change of the setting does not
  // alter a job already made.
  const ParagraphStyle style =
      ctx.settings ? paragraph_style_from(ctx.settings->read().default_paragraph_style) : ParagraphStyle::balanced;
  // The row stores fixed values where the request is silent: "auto" for the language and 0 for the
  // speaker limit. The queued job below gets the optionals unchanged, so there "not given" stays
  // distinct. An origin other than "meeting" is stored as "batch".
  NewJob row{
      .id = job_id,
      .name = display_name_for(req.name, req.path),
      .original_path = req.path,
      .local_copy_path = std::nullopt,
      .language = req.language.value_or("auto"),
      .diarization_enabled = req.enable_diarization,
      .max_speakers = static_cast<std::int64_t>(req.max_speakers.value_or(0)),
      .model_id = model_id,
      .hotwords_json = req.hotwords,
      .folder_id = req.folder_id,
      .source_kind = "audio",
      .source_format = std::nullopt,
      .media_kind = media::media_kind_for_path(req.path),
      // Written with the row, so no listing ever shows a recording as an imported file.
      .origin = req.origin && *req.origin == "meeting" ? "meeting" : "batch",
  };

  // 7, asked first: the start timecode. The file may lie on a mount that stopped answering, so it
  // is read through the outside-path helper before anything is written; a probe that fails or does
  // not answer only costs the timecode.
  std::optional<MediaProbe> probe;
  {
    // The lambda owns a copy of the path, so a read still stuck after the wait has ended does not
    // reach back into `req`. The wait also ends with the command's own token or deadline, not only
    // with the probe's.
    auto probed = util::outside::run_result(
        "probe the media", [path = req.path] { return probe_media(path); }, ctx.cancel, ctx.deadline,
        kProbeDeadline + kProbeThreadSlack);
    if (probed) {
      probe = std::move(*probed);
    } else {
      TLOG_DEBUG(kLogTarget, "timecode probe failed", {"path", req.path}, {"error", probed.error()});
    }
  }

  // 6. The row, or the job that already holds this path; one lock hold so two overlapping
  // requests for the same path make one job.
  auto existing = TRY(db_step(ctx, "create_job", [&](db::Conn& c) -> Result<std::optional<std::string>> {
    // A hit returns before the media claim and the claim on the answer, so finding an existing job
    // changes nothing. The empty optional at the end of this step is the sign that a new row was
    // written.
    if (req.dedupe_by_path) {
      auto found = TRY(job_id_for_path(c, req.path));
      if (found) return found;
    }
    // A caller already told the command stopped or timed out never finds the job made later.
    // Judged in the hold that writes the row: a delete removing this file has either removed it
    // already (refused here) or will find this job using it.
    TRY(claim_media_for_new_job(ctx.data_dir, req.path));
    // Comes after the media claim and directly before the insert: a refused file leaves the answer
    // unclaimed, and a command that has already been answered writes no row.
    if (!ctx.claim()) return err(std::string(kAnsweredAlreadyText));
    TRY(insert_job(c, row));
    // Needs the row to exist, as it is an UPDATE by job id; before insert_job it would match
    // nothing and still report success.
    if (probe && probe->timecode) {
      if (auto stored = store_detected_timecode(c, job_id, *probe); !stored)
        TLOG_WARN(kLogTarget, "storing detected timecode failed", {"job_id", job_id}, {"error", stored.error()});
    }
    return std::optional<std::string>{};
  }));
  // The existing job is returned as it is: it is not queued again, and the model, name and folder
  // of this request are not applied to it.
  if (existing) {
    TLOG_INFO(kLogTarget, "enqueue skipped: this recording is already in the library", {"job_id", *existing},
              {"path", req.path});
    return *existing;
  }

  // The steps that can still fail are gathered in one lambda so that their TRY returns here and
  // not from the whole function. A bare TRY outside it would skip fail_unqueued_job and leave the
  // row `queued`.
  auto rest = [&]() -> Result<JobVocabulary> {
    // 8. Notes typed during the recording become the job's notes.
    if (req.session_id) {
      TRY(db_step(ctx, "promote_draft", [&](db::Conn& c) { return promote_draft(c, *req.session_id, job_id); }));
    }

    // 9. Vocabulary.
    auto terms = TRY(db_step(ctx, "job vocabulary", [&](db::Conn& c) {
      return vocabulary_for_job(c, job_id, req.folder_id);
    }));
    // The flag says the caller has already dealt with the global terms, so these are dropped and
    // terms of other scopes stay. The request's `hotwords` travel separately and are not filtered.
    if (req.global_vocab_resolved)
      std::erase_if(terms, [](const VocabularyRow& t) { return t.scope_kind == VocabScope::global; });
    return JobVocabulary{.terms = std::move(terms),
                         .hotwords = req.hotwords,
                         .multilingual_languages = req.multilingual_languages,
                         .verbatim = req.verbatim};
  };
  auto vocabulary = rest();
  if (!vocabulary) {
    // The row is marked before the error is returned, so by the time the caller hears of the
    // failure the marking has been tried.
    fail_unqueued_job(ctx, job_id, vocabulary.error());
    return err(vocabulary.error());
  }

  // 10. Plan.
  std::optional<std::uint32_t> whisper_threads;
  // A performance mode overrides the request: with `parallel` true in the request and false in the
  // plan, the job runs with false. Without a mode the thread count stays unset.
  bool parallel = req.parallel;
  if (req.performance_mode) {
    const RecommendedProfile plan =
        recommend_profile(*req.performance_mode, ctx.resource_probe().probe_system_resources());
    whisper_threads = plan.whisper_threads;
    parallel = plan.parallel;
  }

  // 11-13.
  ctx.queue->push(QueuedJob{
      .max_speakers = req.max_speakers,
      .path = req.path,
      .model_id = model_id,
      .vocabulary = std::move(*vocabulary),
      .source_kind = "audio",
      .language = req.language,
      .job_id = job_id,
      .source_format = std::nullopt,
      .whisper_threads = whisper_threads,
      .cancel = {},
      .use_vad = req.use_vad,
      .diarization = req.enable_diarization,
      .parallel = parallel,
      .paragraph_style = style,
      .performance_mode = req.performance_mode,
  });
  // Sent after the push, so the message never announces a job that did not reach this point.
  emit(ctx, app::event::Log{.level = "info",
                            .message = fmt::format("enqueued job {} ({})", job_id, req.path),
                            .job_id = job_id});
  return job_id;
}

}  // namespace talvora_offline_lib::jobs
