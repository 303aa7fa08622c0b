#pragma once
// Turning a request to transcribe one audio or video file into a queued job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_options.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

struct EnqueueJobRequest {
  std::string path;
  std::optional<std::string> model_id;
  std::optional<std::string> language;
  std::optional<std::string> hotwords;
  bool verbatim = false;
  bool use_vad = true;
  bool enable_diarization = false;
  std::optional<std::uint64_t> max_speakers;
  bool parallel = true;
  std::optional<PerformanceMode> performance_mode;
  std::optional<std::string> name;
  std::optional<std::string> folder_id;
  bool dedupe_by_path = false;
  std::optional<std::vector<std::string>> multilingual_languages;
  std::optional<std::vector<std::string>> spoken_language_codes;
  bool global_vocab_resolved = false;
  std::optional<std::string> origin;
  std::optional<std::string> session_id;
};

Status decode_json(const util::json::Value& v, EnqueueJobRequest& out);

// Inserts the `queued` row, stores a detected start timecode, marks meeting jobs, promotes the
// recording's draft notes, gathers the vocabulary and pushes the job. Gives the new id, or the id
// of the job that already holds the path when the request asks for that check.
//
// When a step after the insert fails, the row is marked `error` with the failure's text, so it is
// neither left `queued` outside the queue (the next start would run it) nor hidden from Retry.
Result<std::string> create_and_enqueue_job(const JobContext& ctx, EnqueueJobRequest request);

// Marks a `queued` row that never reached the queue as failed. Errors are logged, not returned.
void fail_unqueued_job(const JobContext& ctx, std::string_view job_id, std::string_view failure);

// Moves the recording's draft notes to the job in one transaction. No draft: nothing changes.
Status promote_draft(db::Conn& conn, std::string_view session_id, std::string_view job_id);

}  // namespace talvora_offline_lib::jobs
