#pragma once
// Running a job again: retry puts the same job back on the queue; transcribe-again makes a second
// job for the same recording with another engine. Also the rebuilding of a queued record from a
// stored row, which start-up recovery and the wake-from-sleep re-queue use as well.
#include <optional>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job.hpp"
#include "jobs/queue.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

class ResourceProbe;

// Back to `queued` (stage, progress, error texts and finish time cleared) only from `error` or
// `cancelled`. True when the row changed. Error: "reset job for retry {id}: {}".
Result<bool> reset_job_for_retry(db::Conn& conn, std::string_view job_id);

// The queued record of a stored row: its vocabulary (empty when it cannot be read), the plan for
// mode auto, a new token. Never fails.
QueuedJob queued_job_from_row(db::Conn& conn, const Job& job, ResourceProbe& resources);

// Error: "set prep of job {id}: {}". `updated_at` is left alone.
Status set_job_prep(db::Conn& conn, std::string_view job_id, std::string_view prep_id);

Status retry_job(const JobContext& ctx, const std::string& job_id);

struct TranscribeAgainRequest {
  std::string job_id;                 // key `jobId`
  std::optional<std::string> engine;  // "parakeet", or anything else for Whisper
};
Status decode_json(const util::json::Value& v, TranscribeAgainRequest& out);

// Gives the new job's id.
Result<std::string> transcribe_again(const JobContext& ctx, const TranscribeAgainRequest& request);

}  // namespace talvora_offline_lib::jobs
