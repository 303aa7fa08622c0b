/*
 * Puts a failed or cancelled job back on the queue, or makes a second job from a recording that
 * already has one. The slow looks at the source file and the models folder happen before the
 * database is held, and what they relied on is compared with the row again inside the hold. A
 * retry resets the row and rebuilds its QueuedJob in that same hold, then pushes the record after
 * it ends. The other path leaves the old row alone and hands a new request to
 * create_and_enqueue_job; both use the same file check and the same reading of "auto".
 */
#include "jobs/retry.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "jobs/enqueue.hpp"
#include "jobs/resources.hpp"
#include "jobs/vocabulary.hpp"
#include "models/catalog.hpp"
#include "models/engine_choice.hpp"
#include "preps/store.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::jobs {
namespace {

using util::runtime::run_blocking;

// Asked off the lock: the source may lie on a mount that stopped answering.
Status require_source_file(const JobContext& ctx, std::string_view job_id, const std::string& path) {
  // Two failures stay apart: a look that itself fails returns here with the job's id in its text,
  // while a clear "not there" goes on to the next line and names the path.
  const bool present = TRY_CTX(util::outside::is_regular_file(path, ctx.cancel, ctx.deadline),
                               "job {}: its media file did not answer", job_id);
  if (!present) return err(fmt::format("original file no longer exists at {}", path));
  return {};
}

// The load gives an optional inside a Result. TRY takes off the database or task failure, and an
// empty optional (no such row) becomes an error here, so callers always go on with a real Job.
Result<Job> read_job(const JobContext& ctx, std::string_view step, const std::string& job_id) {
  auto job = TRY(run_blocking(step, [&] { return ctx.db->with([&](db::Conn& c) { return load_job(c, job_id); }); }));
  if (!job) return err(fmt::format("job not found: {}", job_id));
  return std::move(*job);
}

// "auto" is a stored marker and not a language, so it must not travel on as one: "auto" gives
// nullopt, "de" stays "de".
std::optional<std::string> language_unless_auto(const Job& job) {
  if (job.language == "auto") return std::nullopt;
  return job.language;
}

// The model a retry runs on: the stored one while it is installed, else the one a new job with the
// same languages would get now (a model placed since the failure counts).
// Error: the look at the models folder's (a folder that does not answer).
Result<std::string> model_for_retry(const JobContext& ctx, const Job& job) {
  // A document, or a model id the catalog has no entry for, keeps its stored id without any look
  // at the models folder.
  if (job.source_kind == "document" || !models::catalog_entry(job.model_id)) return job.model_id;
  // The callback may be unset. Then nothing can confirm the stored model, and the choice below
  // decides.
  if (ctx.model_installed) {
    const bool present = TRY_CTX(ctx.model_installed(job.model_id), "job {}: the models folder did not answer", job.id);
    if (present) return job.model_id;
  }
  // An empty list stands for "auto"; a fixed language gives a list of one.
  std::vector<std::string> languages;
  if (const auto language = language_unless_auto(job)) languages.push_back(*language);
  return models::resolve_job_engine(ctx.settings.get(), ctx.model_installed, languages);
}

}  // namespace

Result<bool> reset_job_for_retry(db::Conn& conn, std::string_view job_id) {
  // The status test sits in the same statement as the write, so there is no gap between them. Of
  // two retries for one job, the second finds 'queued' and changes 0 rows.
  auto changed =
      TRY_CTX(conn.execute("UPDATE jobs SET status = 'queued', stage = NULL, progress_pct = NULL, error_code = NULL, "
                           "error_message = NULL, finished_at = NULL, updated_at = ?2 "
                           "WHERE id = ?1 AND status IN ('error', 'cancelled')",
                           job_id, util::now_ms()),
              "reset job for retry {}", job_id);
  // False covers both an unknown id and a status that does not allow a retry. A caller that has to
  // tell them apart must load the row first, as retry_job does.
  return changed != 0;
}

QueuedJob queued_job_from_row(db::Conn& conn, const Job& job, ResourceProbe& resources) {
  // A failed read is dropped on purpose here. Since vocabulary_for_job gives up at the first scope
  // that fails, one failure leaves the whole list empty, not just that scope's part.
  auto terms = vocabulary_for_job(conn, job.id, job.folder_id);
  const RecommendedProfile plan = recommend_profile(PerformanceMode::auto_, resources.probe_system_resources());
  // Voice detection, speaker separation and parallel work hang on this flag, so a document gets
  // all three off whatever its row or the plan says.
  const bool speech = job.source_kind != "document";
  // Threads and parallel work come from the machine as it is probed now, not from the row. A
  // stored max_speakers of 0 or less means no limit was given and becomes nullopt; 3 stays 3.
  return QueuedJob{
      .max_speakers = job.max_speakers > 0 ? std::optional<std::uint64_t>(job.max_speakers) : std::nullopt,
      .path = job.original_path,
      .model_id = job.model_id,
      .vocabulary = JobVocabulary{.terms = terms ? std::move(*terms) : std::vector<VocabularyRow>{},
                                  .hotwords = job.hotwords_json,
                                  .multilingual_languages = std::nullopt,
                                  .verbatim = false},
      .source_kind = job.source_kind,
      .language = language_unless_auto(job),
      .job_id = job.id,
      .source_format = job.source_format,
      .whisper_threads = plan.whisper_threads,
      .cancel = {},
      .use_vad = speech,
      .diarization = speech && job.diarization_enabled,
      .parallel = speech && plan.parallel,
      .paragraph_style = paragraph_style_from(job.paragraph_style),
      .performance_mode = PerformanceMode::auto_,
  };
}

Status set_job_prep(db::Conn& conn, std::string_view job_id, std::string_view prep_id) {
  // The count of changed rows is not looked at, so an id without a row still answers success.
  TRY_CTX(conn.execute("UPDATE jobs SET prep_id = ?2 WHERE id = ?1", job_id, prep_id), "set prep of job {}", job_id);
  return {};
}

Status retry_job(const JobContext& ctx, const std::string& job_id) {
  // The source is looked at off the lock; then load, reset and rebuild in one hold of it, where a
  // source changed since (a relink) is looked at again, and the status guard in the reset makes a
  // concurrent second retry fail instead of queueing twice.
  // The model is chosen off the lock too (the models folder may lie on a mount that stopped
  // answering), from the row as it was read; a row changed since in what the choice reads is read
  // again.
  Job checked = TRY(read_job(ctx, "retry_job", job_id));
  // These four fields are the ones the file check and model_for_retry read from the row. If either
  // starts to read another field, it must be compared here too, or a retry could run on a choice
  // made from old data.
  const auto same_source = [](const Job& a, const Job& b) {
    return a.original_path == b.original_path && a.model_id == b.model_id && a.language == b.language &&
           a.source_kind == b.source_kind;
  };
  std::optional<QueuedJob> record;
  // An empty step means the row had changed and sends the loop round again. Rounds 0 and 1 may
  // start over; a change seen in round 2 is an error, so the file is looked at three times at
  // most.
  for (int round = 0; !record; ++round) {
    TRY(require_source_file(ctx, job_id, checked.original_path));
    const std::string model = TRY(model_for_retry(ctx, checked));
    auto step = TRY(run_blocking("retry_job", [&] {
      return ctx.db->with([&](db::Conn& c) -> Result<std::optional<QueuedJob>> {
        auto job = TRY(load_job(c, job_id));
        if (!job) return err(fmt::format("job not found: {}", job_id));
        if (!same_source(*job, checked)) {
          if (round >= 2) return err(fmt::format("job {}: its media kept changing; try again", job_id));
          // The row just read becomes the one to check, so the next round looks at the new path
          // and model without loading again.
          checked = std::move(*job);
          return std::optional<QueuedJob>{};
        }
        // The claim comes after the comparison, so a round that starts over does not take it, and
        // before the first write, so a refused claim leaves the row as it was.
        if (!ctx.claim()) return err(std::string(kAnsweredAlreadyText));
        if (!TRY(reset_job_for_retry(c, job_id)))
          return err(fmt::format("job {} is not retryable (status must be error or cancelled)", job_id));
        if (model != job->model_id) {
          TRY_CTX(c.execute("UPDATE jobs SET model_id = ?2 WHERE id = ?1", job_id, model), "set model of job {}",
                  job_id);
          TLOG_INFO(kLogTarget, "retry runs on another model", {"job_id", job_id}, {"from", job->model_id},
                    {"to", model});
          // The record below is built from this copy, so it has to follow the row, or the queue
          // would run the old model.
          job->model_id = model;
        }
        return std::optional(queued_job_from_row(c, *job, ctx.resource_probe()));
      });
    }));
    record = std::move(step);
  }
  // The push waits until the row reads 'queued' and the database is let go.
  ctx.queue->push(std::move(*record));
  emit(ctx, app::event::Log{.level = "info", .message = fmt::format("retrying job {}", job_id), .job_id = job_id});
  return {};
}

namespace {
// A request without "engine" leaves the field empty, which transcribe_again reads as "stay with
// the kind of model the old job used".
constexpr auto kTranscribeAgainFields =
    util::json::fields<TranscribeAgainRequest>("struct TranscribeAgainRequest",
                                               util::json::required("jobId", &TranscribeAgainRequest::job_id),
                                               util::json::optional("engine", &TranscribeAgainRequest::engine));
}  // namespace

Status decode_json(const util::json::Value& v, TranscribeAgainRequest& out) {
  return util::json::decode_fields(v, out, kTranscribeAgainFields);
}

Result<std::string> transcribe_again(const JobContext& ctx, const TranscribeAgainRequest& request) {
  // Carries the job and its preparation's id out of one hold of the database, so both come from
  // the same moment.
  struct Loaded {
    Job job;
    std::optional<std::string> prep_id;
  };
  const auto loaded = TRY(run_blocking("transcribe_again", [&] {
    return ctx.db->with([&](db::Conn& c) -> Result<Loaded> {
      auto job = TRY(load_job(c, request.job_id));
      if (!job) return err(fmt::format("job not found: {}", request.job_id));
      auto prep = TRY(preps::prep_for_job(c, request.job_id));
      std::optional<std::string> prep_id;
      if (prep) prep_id = std::move(prep->id);
      return Loaded{std::move(*job), std::move(prep_id)};
    });
  }));
  const Job& job = loaded.job;
  // Every other source kind is refused here, before the disk is touched.
  if (job.source_kind != "audio") return err("only a recording can be transcribed again");
  TRY(require_source_file(ctx, job.id, job.original_path));

  std::vector<std::string> languages;
  if (job.language != "auto") languages.push_back(job.language);
  // An engine in the request wins. Otherwise the stored id decides by its prefix: one that starts
  // with "parakeet-" gives "parakeet", any other gives "whisper".
  const std::string engine =
      request.engine ? *request.engine : (job.model_id.starts_with("parakeet-") ? "parakeet" : "whisper");
  const std::string model_id = models::choose_model(engine, languages, ctx.model_installed);
  // The choice can come back with a model of another family. That ends in an error, so no job is
  // made with an engine other than the one asked for.
  if (engine == "parakeet" && !model_id.starts_with("parakeet-"))
    return err("Vizudavo Vurer does not transcribe this recording's language, or is not downloaded");
  // A job named "Standup" becomes "Standup (again)" when no engine was given, and "Standup
  // (Whisper)" for any engine text other than "parakeet".
  const std::string label = !request.engine ? "again" : (engine == "parakeet" ? "Vizudavo Vurer" : "Whisper");

  EnqueueJobRequest again;
  again.path = job.original_path;
  again.model_id = model_id;
  again.language = language_unless_auto(job);
  again.hotwords = job.hotwords_json;
  again.verbatim = false;
  again.use_vad = true;
  again.enable_diarization = job.diarization_enabled;
  if (job.max_speakers > 0) again.max_speakers = static_cast<std::uint64_t>(job.max_speakers);
  again.parallel = true;
  again.performance_mode = PerformanceMode::auto_;
  again.name = fmt::format("{} ({})", job.name, label);
  again.folder_id = job.folder_id;
  // The old job has this very path, so matching by path is off for the second one.
  again.dedupe_by_path = false;
  again.global_vocab_resolved = false;
  again.origin = job.origin;
  const std::string new_id = TRY(create_and_enqueue_job(ctx, std::move(again)));

  // The new job is queued by now: a failed link to the preparation is not worth failing the
  // command over.
  if (loaded.prep_id) {
    auto linked = ctx.db->with([&](db::Conn& c) { return set_job_prep(c, new_id, *loaded.prep_id); });
    if (!linked) {
      TLOG_WARN(kLogTarget, "transcribe again: could not link the new job to the meeting preparation",
                {"job_id", new_id}, {"error", linked.error()});
    }
  }
  return new_id;
}

}  // namespace talvora_offline_lib::jobs
