#pragma once
// Start-up job recovery. The queue lives only in memory while job statuses are stored, so a new
// start finds rows nothing stands behind: `running` rows that no worker runs (they become failed
// jobs the user can retry) and `queued` rows that no queue holds (they are queued again, oldest
// first).
#include <cstdint>
#include <vector>

#include "db/conn.hpp"
#include "jobs/queue.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::jobs {

class ResourceProbe;

inline constexpr std::string_view kInterruptedMessage =
    "The app closed while this job was running. Retry to run it again.";

struct RecoveredJobs {
  std::uint64_t marked_interrupted = 0;
  std::vector<QueuedJob> requeue;  // oldest first
};

// Every job row left `running` and last changed before `before_ms` (Unix ms) becomes an `error`
// with the code `interrupted` and kInterruptedMessage, for the user to retry. Answers how many rows
// changed. Error: "mark interrupted running jobs: {}".
Result<std::int64_t> mark_interrupted_running_jobs(db::Conn& conn, std::int64_t before_ms);

// The database step: marks `running` rows `error`/`interrupted`, then rebuilds every `queued` row,
// both only among rows last changed before `started_ms` (this run's start, in Unix ms): the start-up
// task runs beside the first commands, and a job this run has queued or started already is its own.
// One unreadable queued row discards the whole selection ("decode queued job: {}"); the marking
// stays. Errors: "mark interrupted running jobs: {}", "prepare list_queued_jobs: {}",
// "decode queued job: {}".
Result<RecoveredJobs> recover_jobs_step(db::Conn& conn, ResourceProbe& resources, std::int64_t started_ms);

// The start-up task: runs the step under the lock and pushes what it rebuilt. Reports only through
// the log ("startup job recovery failed" on an error).
void recover_startup_jobs(const db::DbState& db, JobQueue& queue, ResourceProbe& resources, std::int64_t started_ms);

}  // namespace talvora_offline_lib::jobs
