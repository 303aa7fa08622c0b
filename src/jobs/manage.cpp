/*
 * Renames, cancels and deletes one job, keeping its database rows, its place in the queue and its
 * cached files in step. The row functions work on a connection the caller holds; the command
 * bodies take the JobContext, reach the database through it and then deal with the queue, events
 * and files. A deletion commits the rows first and cleans the disk afterwards, so a failed one
 * leaves the caches in place. Cached files are recognised by name alone, which is why the name
 * checks are strict.
 */
#include "jobs/manage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "app/media_access.hpp"
#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/display_names.hpp"
#include "jobs/job.hpp"
#include "jobs/media_use.hpp"
#include "jobs/queue.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::jobs {
namespace {

namespace fs = std::filesystem;
using util::runtime::run_blocking;

// `label` is more than a caption: it is looked up as a table name before the step runs, and also
// appears in the log and the error text.
struct DeletionStep {
  std::string_view label;
  std::string_view sql;
  // The tables the statement names besides `label`; a step runs only when all of them exist.
  std::string_view also_reads = {};
};

// Children before parents, so the order holds even where a table lacks its delete rule.
constexpr std::array<DeletionStep, 12> kDeletionSteps = {{
    {"segment_translations",
     "DELETE FROM segment_translations WHERE segment_id IN (SELECT id FROM segments WHERE job_id = ?1)", "segments"},
    {"redactions", "DELETE FROM redactions WHERE job_id = ?1"},
    {"highlights", "DELETE FROM highlights WHERE job_id = ?1"},
    {"segments", "DELETE FROM segments WHERE job_id = ?1"},
    {"speakers", "DELETE FROM speakers WHERE job_id = ?1"},
    {"chat_thread_messages",
     "DELETE FROM chat_thread_messages WHERE thread_id IN (SELECT id FROM chat_threads WHERE job_id = ?1)",
     "chat_threads"},
    {"chat_threads", "DELETE FROM chat_threads WHERE job_id = ?1"},
    {"job_embedding_status", "DELETE FROM job_embedding_status WHERE job_id = ?1"},
    {"llm_analysis", "DELETE FROM llm_analysis WHERE job_id = ?1"},
    {"meeting_notes", "DELETE FROM meeting_notes WHERE job_id = ?1"},
    {"word_reviews", "DELETE FROM word_reviews WHERE job_id = ?1"},
    {"vocabulary", "DELETE FROM vocabulary WHERE scope_kind = 'job' AND scope_id = ?1"},
}};

// Whether every table a step names exists: an older or partial library may lack some of them.
Result<bool> step_tables_exist(db::Conn& conn, const DeletionStep& step) {
  // A DELETE that names a missing table would fail to prepare and stop the whole deletion, so such
  // a step is skipped. A lookup that itself fails is passed on as an error, not read as "absent".
  if (!TRY(conn.has_table(step.label))) return false;
  return step.also_reads.empty() || TRY(conn.has_table(step.also_reads));
}

}  // namespace

// Explicit ASCII ranges keep the answer independent of the locale. Dots and slashes are refused,
// so an id such as "../x" cannot lead out of a folder.
bool is_file_safe_job_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status rename_job_row(db::Conn& conn, std::string_view job_id, std::string_view name) {
  // `trimmed` is used as a view for the update below, so `name` has to stay alive until that has
  // run.
  const std::string_view trimmed = util::text::trim(name);
  if (trimmed.empty()) return err("name cannot be empty");
  auto changed =
      TRY_CTX(conn.execute("UPDATE jobs SET name = ?2, updated_at = ?3 WHERE id = ?1", job_id, trimmed, util::now_ms()),
              "rename job {}", job_id);
  // The update changes no row only when none has the id; SQLite counts a matched row even if the
  // name stays the same.
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

Status mark_job_cancelled(db::Conn& conn, std::string_view job_id) {
  // ?2 is bound once and used twice, so both times are identical. The number of changed rows is
  // not looked at.
  TRY_CTX(
      conn.execute(
          "UPDATE jobs\n         SET status = 'cancelled', updated_at = ?2, finished_at = ?2\n         WHERE id = ?1",
          job_id, util::now_ms()),
      "mark job cancelled {}", job_id);
  return {};
}

Status delete_job(db::Conn& conn, std::string_view job_id) {
  const std::string id(job_id);
  // Each early return below leaves before the commit, which is what undoes the steps already run.
  auto tx = TRY_CTX(db::Tx::begin(conn), "delete job {} (begin)", job_id);
  // The order matters beyond foreign keys: segment_translations and chat_thread_messages find
  // their rows through segments and chat_threads, so once the parents were gone their subqueries
  // would match nothing.
  for (const auto& step : kDeletionSteps) {
    TLOG_DEBUG(kLogTarget, "delete_job: running step", {"job_id", id}, {"step", step.label});
    // There are three outcomes: true runs the step, false skips it, and an error is carried into
    // `done` so that it is reported like a failed DELETE.
    auto present = step_tables_exist(conn, step);
    if (present && !*present) {
      TLOG_DEBUG(kLogTarget, "delete_job: table absent, skipping", {"job_id", id}, {"step", step.label});
      continue;
    }
    auto done = present ? conn.execute(step.sql, job_id) : Result<std::int64_t>(err(present.error()));
    if (done) continue;
    TLOG_ERROR(kLogTarget, "delete_job: step failed", {"job_id", id}, {"step", step.label}, {"error", done.error()});
    return err(fmt::format("delete job {} ({}): {}", job_id, step.label, done.error()));
  }
  TLOG_DEBUG(kLogTarget, "delete_job: deleting jobs row", {"job_id", id});
  // Deleting no row counts as success, so an unknown id passes through without an error.
  if (auto done = conn.execute("DELETE FROM jobs WHERE id = ?1", job_id); !done) {
    TLOG_ERROR(kLogTarget, "delete_job: jobs row delete failed", {"job_id", id}, {"error", done.error()});
    return err(fmt::format("delete job {} (jobs row): {}", job_id, done.error()));
  }
  TRY_CTX(tx.commit(), "delete job {} (commit)", job_id);
  TLOG_INFO(kLogTarget, "delete_job: done", {"job_id", id});
  return {};
}

fs::path playback_dir(const fs::path& data_dir) { return data_dir / "playback"; }

namespace {

// "<job id>-" then `digits` lower-case hex digits; returns what follows, or none.
std::optional<std::string_view> after_job_and_digest(std::string_view file_name, std::string_view job_id,
                                                     std::size_t digits) {
  // For job "ab", "ab-0123456789ab.m4a" leaves ".m4a". The name "ab-cd-0123456789ab.m4a" of job
  // "ab-cd" fails, because the 12 characters after the first dash contain another dash.
  if (!file_name.starts_with(job_id)) return std::nullopt;
  std::string_view rest = file_name.substr(job_id.size());
  // The length check comes before the loop, so a truncated name is refused instead of being judged
  // on fewer digits.
  if (!rest.starts_with('-') || rest.size() < 1 + digits) return std::nullopt;
  for (char c : rest.substr(1, digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return rest.substr(1 + digits);
}

// Removes the regular files of `folder` for which `is_of(name)` holds. Not recursive.
template <typename Pred>
void remove_matching_files(const fs::path& folder, Pred is_of) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that does not exist ends here, with nothing to remove.
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (!is_of(it->path().filename().string())) continue;
    // Each entry has its own error code, so one file that cannot be removed does not stop the
    // scan.
    std::error_code entry_ec;
    // symlink_status looks at the entry itself; plain status would follow a link and report its
    // target as a regular file.
    if (fs::symlink_status(it->path(), entry_ec).type() != fs::file_type::regular) continue;
    fs::remove(it->path(), entry_ec);
  }
}

}  // namespace

bool is_playback_copy_of(std::string_view file_name, std::string_view job_id) {
  const auto rest = after_job_and_digest(file_name, job_id, 12);
  return rest && (*rest == ".m4a" || *rest == ".m4a.partial");
}

bool is_waveform_cache_of(std::string_view file_name, std::string_view job_id) {
  auto rest = after_job_and_digest(file_name, job_id, 12);
  if (!rest || !rest->starts_with('-') || !rest->ends_with(".peaks")) return false;
  // Cuts the number out between the dash and the suffix: "-800.peaks" has 10 characters, less 1
  // and 6 leaves the 3 of "800". The checks above guarantee at least 7 characters, so the
  // subtraction cannot wrap.
  const std::string_view count = rest->substr(1, rest->size() - 1 - std::string_view(".peaks").size());
  // Digits only, which also keeps out a job whose id is this id plus a dash and 12 hex digits: its
  // own digest and dash would stand in this place.
  return !count.empty() && std::ranges::all_of(count, [](char c) { return c >= '0' && c <= '9'; });
}

void remove_playback_copies(const fs::path& data_dir, std::string_view job_id) {
  if (!is_file_safe_job_id(job_id)) return;
  remove_matching_files(playback_dir(data_dir), [&](std::string_view name) { return is_playback_copy_of(name, job_id); });
}

void remove_waveform_caches(const fs::path& folder, std::string_view job_id) {
  if (!is_file_safe_job_id(job_id)) return;
  remove_matching_files(folder, [&](std::string_view name) { return is_waveform_cache_of(name, job_id); });
}

Status rename_job(const JobContext& ctx, const std::string& job_id, const std::string& name) {
  return run_blocking("rename_job", [&] { return ctx.db->with([&](db::Conn& c) { return rename_job_row(c, job_id, name); }); });
}

Result<bool> cancel_job(const JobContext& ctx, const std::string& job_id) {
  // "cancelling" goes out before the token is cancelled: sent after it, it could follow the
  // worker's "cancelled" and leave the job looking as if it were still stopping.
  const auto announce = [&] { emit(ctx, app::event::Cancelling{.job_id = job_id}); };
  switch (ctx.queue->cancel(job_id, announce)) {
    case CancelOutcome::removed_from_queue:
      // A job taken out of the queue has no worker to record its end, so the row is marked here,
      // and before the event, so that a listener who reloads the job finds it cancelled.
      TRY(run_blocking("mark cancelled",
                       [&] { return ctx.db->with([&](db::Conn& c) { return mark_job_cancelled(c, job_id); }); }));
      emit(ctx, app::event::Cancelled{.job_id = job_id});
      return true;
    case CancelOutcome::signalled_running:
      // The row shows the cancel at once; the worker sees its token within about a second, records
      // the end and sends Cancelled.
      return true;
    case CancelOutcome::not_found:
      return false;
  }
  // Reached only if the outcome is none of the three named above.
  return false;
}

void remove_deleted_job_files(const JobContext& ctx, const std::string& job_id) {
  // The context may come without media access, in which case there is no grant to revoke.
  if (ctx.media) ctx.media->revoke(job_id);
  remove_playback_copies(ctx.data_dir, job_id);
  remove_waveform_caches(ctx.data_dir / "waveforms", job_id);
}

Status delete_job_and_files(const JobContext& ctx, const std::string& job_id) {
  TRY(change_job_media(ctx, job_id, [&](db::Conn& c) -> Result<std::vector<std::string>> {
    // Read before the rows go, since the media paths can no longer be looked up afterwards.
    auto job = TRY(load_job(c, job_id));
    // Claimed before the queue or a row is touched, so a refused call changes neither.
    if (!ctx.claim()) return err(std::string(kAnsweredAlreadyText));
    // Out of the queue, or signalled when it runs (and told its row is going, so the worker writes
    // nothing more for it); the deletion goes on whichever it was.
    static_cast<void>(ctx.queue->cancel_for_delete(job_id));
    TRY(delete_job(c, job_id));
    // The paths the job used, handed back to change_job_media. The list stays empty when no row
    // had the id, and the deletion succeeds all the same.
    std::vector<std::string> former;
    if (job) {
      former.push_back(job->original_path);
      if (job->local_copy_path) former.push_back(*job->local_copy_path);
    }
    return former;
  }));
  // Runs only once the rows are gone; after an error above, the grant and caches stay with the
  // job.
  remove_deleted_job_files(ctx, job_id);
  return {};
}

}  // namespace talvora_offline_lib::jobs
