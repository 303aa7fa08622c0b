#pragma once
// The meeting-notes store as the language-model tasks use it: a job's own meeting notes (typed by
// the user during the meeting) and its model-written enhanced notes. Both run with the DbState lock
// held and open no transaction.
#include <optional>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::preps {

// The job's notes as stored (untrimmed); none when it has no notes row.
// Error: "get_notes {job_id}: {cause}".
Result<std::optional<std::string>> get_notes(db::Conn& conn, std::string_view job_id);

// Stores the enhanced notes (an empty text as NULL) with the current time as their generation time
// and the job's updated_at; gives that time (milliseconds since the epoch).
// Errors: "set enhanced notes {job_id}: {cause}", "job not found: {job_id}".
Result<std::int64_t> set_enhanced_notes(db::Conn& conn, std::string_view job_id, std::string_view notes_md);

}  // namespace talvora_offline_lib::preps
