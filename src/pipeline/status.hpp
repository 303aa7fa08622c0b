#pragma once
// The writes a job run makes to its own `jobs` row: running at the start, the model it really used,
// failed or cancelled at the end.
//
// The row operations take the connection their caller holds (DbState::with or lock) and start no
// transaction. The *_step forms lock the database themselves and run on the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "jobs/job.hpp"
#include "pipeline/run_error.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::pipeline {

// Status `running`, error code and message cleared, `updated_at` now. A row that is gone (the user
// deleted the job after the worker took it) is never written again: the answer is cancelled.
// Error: "mark job running {id}: {cause}".
RunStatus mark_job_running(db::Conn& conn, std::string_view job_id);

// Status `error` with code "pipeline" and the message; `updated_at` and `finished_at` now. A missing
// row is no error and nothing is written. Error: "mark job error {id}: {cause}".
Status mark_job_error(db::Conn& conn, std::string_view job_id, std::string_view message);

// Error: "set_model_id {id}: {cause}". A missing row is no error.
Status set_job_model_id(db::Conn& conn, std::string_view job_id, std::string_view model_id);

// ---- database steps on the blocking pool

// mark_job_running under the lock. Errors: "db mutex poisoned: {}", "join db work: {}", the row
// operation's.
RunStatus mark_job_running_step(const db::DbState& db, const std::string& job_id);
// set_job_model_id under the lock. Errors: "db mutex: {}", "join db work: {}", the row operation's.
Status set_job_model_id_step(const db::DbState& db, const std::string& job_id, const std::string& model_id);

// The end marks of a run that did not succeed. A failed write is logged and tried once more, so a
// passing fault does not leave the row `running`; the second failure is logged and returned.
Status record_job_error(const db::DbState& db, const std::string& job_id, const std::string& message);
Status record_job_cancelled(const db::DbState& db, const std::string& job_id);
// A run stopped because the application is closing: `error` with code "interrupted", as start-up
// recovery marks a run the previous process left behind, so Retry offers it again.
Status record_job_interrupted(const db::DbState& db, const std::string& job_id);

}  // namespace talvora_offline_lib::pipeline
