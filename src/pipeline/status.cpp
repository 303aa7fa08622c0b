/*
 * Writes a job's progress through its run into its `jobs` row. The plain functions run one UPDATE
 * on a connection the caller already holds; the step and record functions move to the blocking
 * pool, take the database lock there and call them or run their own UPDATE. The end marks also go
 * through write_with_retry, while the start mark and the model id get a single try.
 */
#include "pipeline/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "jobs/manage.hpp"
#include "jobs/recovery.hpp"
#include "library/folders.hpp"
#include "settings/app_settings.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kTarget = "talvora_offline_lib::pipeline";
constexpr std::string_view kPipelineErrorCode = "pipeline";

// One try, and a second one after a logged failure.
Status write_with_retry(std::string_view what, const std::string& job_id, const std::function<Status()>& write) {
  // `write` can run twice, so it must be repeatable. The end marks written here set fixed values,
  // so a second run changes nothing but the times.
  Status first = util::runtime::run_blocking("db work", write);
  if (first) return first;
  TLOG_WARN(kTarget, "job row write failed; trying once more", {"step", what}, {"job_id", job_id},
            {"error", first.error()});
  Status second = util::runtime::run_blocking("db work", write);
  if (!second) {
    TLOG_ERROR(kTarget, "job row write failed again", {"step", what}, {"job_id", job_id}, {"error", second.error()});
  }
  // The caller sees only the second error; the first one is found in the log alone.
  return second;
}

}  // namespace

RunStatus mark_job_running(db::Conn& conn, std::string_view job_id) {
  // The error of an earlier run is cleared together with the status, so a retried job does not
  // show an old message while it runs.
  auto changed = TRY_CTX(
      conn.execute(
          "UPDATE jobs SET status = 'running', error_code = NULL, error_message = NULL, updated_at = ?2 WHERE id = ?1",
          job_id, util::now_ms()),
      "mark job running {}", job_id);
  // No row matched the id, so the job was deleted. Answering cancelled rather than success stops
  // the run before it works for a job that no longer exists.
  if (changed == 0) {
    TLOG_INFO(kTarget, "job row gone before the run started; not writing it again", {"job_id", std::string(job_id)});
    return cancelled_run();
  }
  return {};
}

Status mark_job_error(db::Conn& conn, std::string_view job_id, std::string_view message) {
  // The time is bound once as ?4 and used twice, so `updated_at` and `finished_at` are equal.
  TRY_CTX(
      conn.execute(
          "UPDATE jobs SET status = 'error', error_code = ?2, error_message = ?3, updated_at = ?4, finished_at = ?4 "
          "WHERE id = ?1",
          job_id, kPipelineErrorCode, message, util::now_ms()),
      "mark job error {}", job_id);
  return {};
}

Status set_job_model_id(db::Conn& conn, std::string_view job_id, std::string_view model_id) {
  // Leaves `updated_at` as it was, unlike the status writes.
  TRY_CTX(conn.execute("UPDATE jobs SET model_id = ?2 WHERE id = ?1", job_id, model_id), "set_model_id {}", job_id);
  return {};
}

RunStatus mark_job_running_step(const db::DbState& db, const std::string& job_id) {
  // The lambda returns a RunStatus, so the cancelled answer for a deleted row reaches the caller
  // as such and not as an error text. The guard lives until the lambda ends, which keeps the
  // update under the lock.
  return run_blocking_stage("db work", [&]() -> RunStatus {
    auto guard = db.lock();
    if (!guard) return err("db mutex poisoned: " + guard.error());
    return mark_job_running(guard->conn(), job_id);
  });
}

Status set_job_model_id_step(const db::DbState& db, const std::string& job_id, const std::string& model_id) {
  return util::runtime::run_blocking(
      "db work", [&] { return db.with([&](db::Conn& c) { return set_job_model_id(c, job_id, model_id); }); });
}

Status record_job_error(const db::DbState& db, const std::string& job_id, const std::string& message) {
  return write_with_retry("mark job error", job_id,
                          [&] { return db.with([&](db::Conn& c) { return mark_job_error(c, job_id, message); }); });
}

Status record_job_cancelled(const db::DbState& db, const std::string& job_id) {
  return write_with_retry("mark job cancelled", job_id,
                          [&] { return db.with([&](db::Conn& c) { return jobs::mark_job_cancelled(c, job_id); }); });
}

}  // namespace talvora_offline_lib::pipeline

namespace talvora_offline_lib::pipeline {

Status record_job_interrupted(const db::DbState& db, const std::string& job_id) {
  return write_with_retry("mark job interrupted", job_id, [&] {
    return db.with([&](db::Conn& c) -> Status {
      // Has its own UPDATE because mark_job_error always writes the code "pipeline"; the code
      // "interrupted" is what tells this end from an ordinary failure.
      TRY_CTX(c.execute(
                  "UPDATE jobs SET status = 'error', error_code = 'interrupted', error_message = ?2, updated_at = ?3, "
                  "finished_at = ?3 WHERE id = ?1",
                  job_id, jobs::kInterruptedMessage, util::now_ms()),
              "mark job interrupted {}", job_id);
      return {};
    });
  });
}

}  // namespace talvora_offline_lib::pipeline
