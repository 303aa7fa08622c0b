/*
 * Takes one job through its run and reports how it ended. run_job first lowers the model if memory
 * is short, then runs the pipeline behind two wrappers that turn exceptions and late cancellations
 * into ordinary outcomes, and gives a run that wrote nothing a second try on whisper. The final
 * outcome goes to exactly one of the two settle functions, and each path through them emits one
 * closing event: Done, Error or Cancelled. Pending meeting notifications are shared state behind a
 * mutex, and taking one removes it.
 */
#include "pipeline/job_run.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "app/transcription_events.hpp"
#include "jobs/queue.hpp"
#include "jobs/resources.hpp"
#include "models/catalog.hpp"
#include "models/models_folder.hpp"
#include "models/window_text.hpp"
#include "pipeline/after_job.hpp"
#include "pipeline/pipeline_start.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/status.hpp"
#include "platform/notifier.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

// Heaviest first. A model is only ever replaced by one further down.
constexpr std::array<std::string_view, 4> kModelLadder = {"parakeet-ultra", "whisper-large-v3-turbo", "whisper-medium",
                                                          "whisper-small"};
// Tried in this order, so the heaviest installed whisper model is chosen first; memory is
// considered only afterwards.
constexpr std::array<std::string_view, 3> kWhisperFallback = {"whisper-large-v3-turbo", "whisper-medium",
                                                              "whisper-small"};
constexpr std::uint64_t kMemoryHeadroomMib = 2048;
constexpr std::string_view kPipelineCode = "pipeline";

// The models folder may lie on a mount that stopped answering: the look waits with the job's token.
bool installed(const RunContext& ctx, const jobs::QueuedJob& job, std::string_view model_id) {
  // A lookup that fails counts as not installed, so a stalled or cancelled look never selects a
  // model.
  auto r = models::model_installed(ctx.data_dir, model_id, job.cancel);
  return r && *r;
}

std::uint64_t available_memory(const RunContext& ctx) {
  // A probe set in the context takes precedence over the system's own figure.
  if (ctx.available_memory_mib) return ctx.available_memory_mib();
  return jobs::default_resource_probe().probe_system_resources().avail_mem_mib;
}

void emit(RunContext& ctx, app::TranscriptionEvent e) { app::emit_transcription_event(*ctx.events, std::move(e)); }

// A pipeline that throws is a failed run, not a dead worker.
RunResult<RunReport> run_pipeline_caught(RunContext& ctx, jobs::QueuedJob job) {
  try {
    return run_pipeline(ctx, std::move(job));
  } catch (const std::exception& e) {
    return err(fmt::format("pipeline failed: {}", e.what()));
  } catch (...) {
    return err("pipeline failed: unknown exception");
  }
}

// The steps below the paths (decode, recognition, diarization) stop on the job's token with a text
// error: a run that failed once its token had fired was stopped by it.
RunResult<RunReport> run_pipeline_guarded(RunContext& ctx, jobs::QueuedJob job) {
  // Copied before the job is moved into the run, because the token is still needed afterwards.
  const util::runtime::CancellationToken cancel = job.cancel;
  RunResult<RunReport> outcome = run_pipeline_caught(ctx, std::move(job));
  // Only the failed kind is rewritten. A nothing_written error keeps its kind even when the token
  // has fired, since run_job decides on the second run by that kind.
  if (!outcome && outcome.error().kind == RunError::Kind::failed && cancel.is_cancelled()) return cancelled_run();
  return outcome;
}

// The second run on whisper when the Parakeet model wrote nothing. Gives the outcome that replaces the
// first one.
RunResult<RunReport> fall_back_to_whisper(RunContext& ctx, jobs::QueuedJob job) {
  const std::string base =
      fmt::format("{}, which usually means it is in a language Vizudavo Vurer does not support.", kParakeetWroteNothing);
  std::string chosen;
  for (std::string_view id : kWhisperFallback) {
    if (installed(ctx, job, id)) {
      chosen = std::string(id);
      break;
    }
  }
  if (chosen.empty()) return err(base + " Download Whisper under Settings \u2192 Transcription, then choose Retry.");

  emit_notice(*ctx.events, base + " Transcribing it with Whisper instead.", job.job_id);
  // Must be set before the memory check, which starts from the job's current model and may step
  // further down: whisper-large-v3-turbo can become whisper-medium here. The row then stores the
  // model that is really used.
  job.model_id = chosen;
  downgrade_model_for_memory(ctx, job, available_memory(ctx));
  if (job.job_id) {
    // A failed store is only logged; the run reads the model from the job in hand, not from the
    // row.
    if (auto stored = set_job_model_id_step(*ctx.db, *job.job_id, job.model_id); !stored) {
      TLOG_WARN(kLogTarget, "could not store the fall-back model", {"job_id", *job.job_id}, {"error", stored.error()});
    }
  }
  return run_pipeline_guarded(ctx, std::move(job));
}

void settle_success(RunContext& ctx, const std::optional<std::string>& job_id, const std::string& media_path) {
  if (!job_id) {
    emit(ctx, app::event::Done{});
    return;
  }
  const std::string& id = *job_id;
  // Without a settings store, embedding defaults to on.
  const bool auto_embed = ctx.settings ? ctx.settings->read().auto_embed : true;
  if (ctx.after_job) {
    if (auto_embed) ctx.after_job->spawn_post_transcription_embedding(id);
    ctx.after_job->spawn_mp3_playback_copy(id, media_path);
    ctx.after_job->spawn_follow_up_hook(id);
  }
  if (ctx.meeting_notifications) {
    // Taking the entry removes it, so the notification is shown at most once, even if showing it
    // fails.
    if (auto body = ctx.meeting_notifications->take(id)) {
      Status shown = ctx.notifier ? ctx.notifier->show(kMeetingReadyTitle, *body)
                                  : Status(err("notifications: no notification service"));
      if (!shown) TLOG_WARN(kLogTarget, "failed to show meeting transcript notification", {"error", shown.error()});
    }
  }
  // Emitted last, after the follow-up work has been started and the notification handled.
  emit(ctx, app::event::Done{.job_id = id});
}

void drop_notification(RunContext& ctx, const std::string& job_id) {
  if (ctx.meeting_notifications) (void)ctx.meeting_notifications->take(job_id);
}

void settle_failure(RunContext& ctx, const std::optional<std::string>& job_id, const RunError& failure,
                    const util::runtime::CancellationToken& shutdown) {
  const std::string& error = failure.text;
  if (!job_id) {
    TLOG_ERROR(kLogTarget, "pipeline job failed (no job_id)", {"error", error});
    emit(ctx, app::event::Error{.code = std::string(kPipelineCode), .message = error});
    return;
  }
  const std::string& id = *job_id;
  // Done ahead of the branches below, so no unsuccessful end leaves an entry behind in the map.
  drop_notification(ctx, id);
  if (ctx.queue && ctx.queue->current_row_deleted(id)) {
    // The user deleted the job while it ran: whatever stopped the run, its row is gone and stays gone.
    TLOG_INFO(kLogTarget, "job deleted while running", {"job_id", id});
    emit(ctx, app::event::Cancelled{.job_id = id});
    return;
  }
  if (failure.kind == RunError::Kind::cancelled) {
    // Both stops arrive as the same cancelled kind; only the shutdown token tells them apart, and
    // it decides what the row records.
    if (shutdown.is_cancelled()) {
      TLOG_INFO(kLogTarget, "job interrupted by shutdown", {"job_id", id});
      (void)record_job_interrupted(*ctx.db, id);
    } else {
      TLOG_INFO(kLogTarget, "job cancelled while running", {"job_id", id});
      (void)record_job_cancelled(*ctx.db, id);
    }
    emit(ctx, app::event::Cancelled{.job_id = id});
    return;
  }
  TLOG_ERROR(kLogTarget, "pipeline job failed", {"job_id", id}, {"error", error});
  // The row and the window get the catalog's display names; the ids above stay in the log.
  const auto folder = models::models_dir(ctx.data_dir, shutdown);
  // If the models folder can't be determined, the default location under the data directory stands
  // in, so the error is still recorded and shown.
  const std::string shown = models::with_model_labels(error, folder ? *folder : ctx.data_dir / "models");
  (void)record_job_error(*ctx.db, id, shown);
  emit(ctx, app::event::Error{.code = std::string(kPipelineCode), .message = shown, .job_id = id});
}

}  // namespace

void PendingMeetingNotifications::insert(std::string job_id, std::string text) {
  std::lock_guard lock(mutex_);
  // A second insert for the same job replaces the earlier text.
  pending_.insert_or_assign(std::move(job_id), std::move(text));
}

std::optional<std::string> PendingMeetingNotifications::take(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(job_id);
  if (it == pending_.end()) return std::nullopt;
  // The text is moved out before the erase, which destroys the node that the iterator points to.
  std::string text = std::move(it->second);
  pending_.erase(it);
  return text;
}

bool model_fits_memory(std::string_view model_id, std::uint64_t available_mib) {
  if (available_mib == 0) return true;
  const auto files = models::model_files(model_id);
  if (files.empty()) return false;
  std::uint64_t need_mib = 0;
  // Each size is rounded down to whole MiB, so the sum falls short by less than 1 MiB per file.
  for (const auto* entry : files) need_mib += entry->size_bytes >> 20;
  // The comparison guards against unsigned wrap-around: 1500 MiB free gives 0, not a huge number.
  // With 5000 MiB free the headroom is 2952, so a model of 3000 MiB does not fit.
  const std::uint64_t headroom = available_mib > kMemoryHeadroomMib ? available_mib - kMemoryHeadroomMib : 0;
  return headroom >= need_mib;
}

void downgrade_model_for_memory(RunContext& ctx, jobs::QueuedJob& job, std::uint64_t available_mib) {
  auto at = std::find(kModelLadder.begin(), kModelLadder.end(), job.model_id);
  // Models outside the ladder and its last entry have nothing lighter to move to.
  if (at == kModelLadder.end() || at + 1 == kModelLadder.end()) return;
  if (model_fits_memory(job.model_id, available_mib)) return;
  // Walks only downwards and stops at the first candidate that passes all three tests. If none
  // does, the job keeps its model and runs with it anyway, without a message.
  for (auto candidate = at + 1; candidate != kModelLadder.end(); ++candidate) {
    const auto* entry = models::catalog_entry(*candidate);
    if (!entry || !installed(ctx, job, *candidate) || !model_fits_memory(*candidate, available_mib)) continue;
    const auto* current = models::catalog_entry(job.model_id);
    // Built before the job's model is overwritten, because it names the old model, by its id when
    // the catalog has no entry for it.
    const std::string message =
        fmt::format("Low memory ({} MiB free): using {} instead of {} for this file.", available_mib, entry->label,
                    current ? current->label : std::string_view(job.model_id));
    TLOG_WARN(kLogTarget, message, {"job_id", job.job_id.value_or("")});
    emit(ctx, app::event::Log{.level = "warn", .message = message, .job_id = job.job_id});
    job.model_id = std::string(*candidate);
    return;
  }
}

void run_job(RunContext& ctx, jobs::QueuedJob job, const util::runtime::CancellationToken& shutdown) {
  // The id, the spare job and the path are all copied before the job is moved into the first run.
  // The spare is taken after the downgrade.
  const std::optional<std::string> job_id = job.job_id;
  downgrade_model_for_memory(ctx, job, available_memory(ctx));
  jobs::QueuedJob second_run = job;  // shares the cancellation token
  const std::string media_path = job.path;

  RunResult<RunReport> outcome = run_pipeline_guarded(ctx, std::move(job));
  if (!outcome && outcome.error().kind == RunError::Kind::nothing_written)
    outcome = fall_back_to_whisper(ctx, std::move(second_run));

  if (outcome) {
    settle_success(ctx, job_id, media_path);
  } else {
    settle_failure(ctx, job_id, outcome.error(), shutdown);
  }
}

}  // namespace talvora_offline_lib::pipeline
