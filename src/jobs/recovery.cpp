/*
 * Repairs stored job rows at start-up and refills the in-memory queue from them. Within one
 * db.with call, leftover running rows become errors and queued rows are rebuilt as queue records;
 * the records are pushed only after that call has returned. Both statements use the same cutoff
 * time, which keeps rows changed later in this run out of the recovery.
 */
#include "jobs/recovery.hpp"

#include <fmt/format.h>

#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/retry.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::jobs {

// The cutoff is strict: with before_ms = 1000, a row updated at 999 is marked and one updated at
// 1000 is left alone. updated_at and finished_at get the same clock reading.
Result<std::int64_t> mark_interrupted_running_jobs(db::Conn& conn, std::int64_t before_ms) {
  return TRY_CTX(
      conn.execute("UPDATE jobs SET status = 'error', error_code = 'interrupted', error_message = ?2, updated_at = ?1, "
                   "finished_at = ?1 WHERE status = 'running' AND updated_at < ?3",
                   util::now_ms(), kInterruptedMessage, before_ms),
      "mark interrupted running jobs");
}

Result<RecoveredJobs> recover_jobs_step(db::Conn& conn, ResourceProbe& resources, std::int64_t started_ms) {
  RecoveredJobs out;
  const auto marked = TRY(mark_interrupted_running_jobs(conn, started_ms));
  out.marked_interrupted = static_cast<std::uint64_t>(marked);

  // Static because the column list does not change, so the text is built once. rowid settles the
  // order of jobs with equal created_at.
  static const std::string sql = fmt::format(
      "SELECT {} FROM jobs WHERE status = 'queued' AND updated_at < ?1 ORDER BY created_at ASC, rowid ASC",
      job_column_list());
  auto st = TRY_CTX(conn.prepare(sql), "prepare list_queued_jobs");
  TRY_CTX(st.bind_all(started_ms), "prepare list_queued_jobs");
  // Every row is read before anything is rebuilt: one bad row discards the selection.
  std::vector<Job> rows;
  for (;;) {
    auto more = TRY_CTX(st.step(), "decode queued job");
    if (!more) break;
    auto job = TRY_CTX(map_job_row(st), "decode queued job");
    rows.push_back(std::move(job));
  }
  // Ends the SELECT before queued_job_from_row is given the same connection.
  st.reset();
  for (const Job& job : rows) out.requeue.push_back(queued_job_from_row(conn, job, resources));
  return out;
}

void recover_startup_jobs(const db::DbState& db, JobQueue& queue, ResourceProbe& resources, std::int64_t started_ms) {
  auto recovered = util::runtime::run_blocking("startup job recovery", [&] {
    return db.with([&](db::Conn& c) { return recover_jobs_step(c, resources, started_ms); });
  });
  // Nothing is queued on an error, even if the rows were already marked.
  if (!recovered) {
    TLOG_WARN(kLogTarget, "startup job recovery failed", {"error", recovered.error()});
    return;
  }
  if (recovered->marked_interrupted != 0) {
    TLOG_INFO(kLogTarget, "startup recovery: marked orphaned running jobs as retryable errors",
              {"count", recovered->marked_interrupted});
  }
  if (!recovered->requeue.empty()) {
    TLOG_INFO(kLogTarget, "startup recovery: re-enqueueing orphaned queued jobs", {"count", recovered->requeue.size()});
  }
  // Pushing in selection order keeps the oldest job first; records already in the queue stay ahead
  // of these.
  for (auto& job : recovered->requeue) queue.push(std::move(job));
}

}  // namespace talvora_offline_lib::jobs
