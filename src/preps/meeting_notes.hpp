#pragma once
// The meeting-notes store: a job's own meeting notes (typed by the user during the meeting), the
// drafts typed while a recording is still running, and the job's model-written enhanced notes. Each
// operation runs one statement with the DbState lock held and opens no transaction.
#include <optional>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::preps {

// The job's notes as stored (untrimmed); none when it has no notes row.
// Error: "get_notes {job_id}: {cause}".
Result<std::optional<std::string>> get_notes(db::Conn& conn, std::string_view job_id);

// Creates or replaces the job's notes (created_at kept). Error: "upsert_notes {job_id}: {cause}".
Status upsert_notes(db::Conn& conn, std::string_view job_id, std::string_view content_md);

// A recording's draft notes, typed before its job exists; none without a row.
// Error: "get_draft {recording_id}: {cause}".
Result<std::optional<std::string>> get_draft(db::Conn& conn, std::string_view recording_id);
// Creates or replaces the draft (created_at kept). Error: "upsert_draft {recording_id}: {cause}".
Status upsert_draft(db::Conn& conn, std::string_view recording_id, std::string_view content_md);

// Stores the enhanced notes (an empty text as NULL) with the current time as their generation time
// and the job's updated_at; gives that time (milliseconds since the epoch).
// Errors: "set enhanced notes {job_id}: {cause}", "job not found: {job_id}".
Result<std::int64_t> set_enhanced_notes(db::Conn& conn, std::string_view job_id, std::string_view notes_md);

}  // namespace talvora_offline_lib::preps
