#pragma once
// The writers of a job's span-based redaction rows (table `redactions`) and of its scan mark, and
// the `confirm_redaction` and `reject_redaction` commands.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "redact_export/patterns.hpp"
#include "transcript/word.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::redact_export {

// One segment with what detection found in its text (`text`, as read: each row keeps the
// characters it was found over as its covered text, so a later edit of the segment that did not
// move the row is recognised). `edit_version` is the segment's version when its text was read.
struct DetectedSegment {
  std::int64_t segment_id = 0;
  std::string text;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::vector<transcript::Word> words;
  std::vector<PiiSpan> spans;
  std::int64_t edit_version = 0;
};

// Adds a row per span that yields a time and is not stored yet (same job, segment, bounds and
// type), one transaction per segment; a stored one that no longer lined up lines up again over the
// characters found when the segment still holds the text read. Returns the rows added. Errors: "begin insert_redactions
// tx: {}", "prepare insert_redactions: {}", "insert redaction: {}", "commit insert_redactions tx: {}".
Result<std::int64_t> insert_redactions(db::Conn& conn, std::string_view job_id,
                                       const std::vector<DetectedSegment>& segments);

// Sets redaction_scanned_at to now. Errors: "mark_redaction_scanned {id}: {}", "job not found: {id}".
Status mark_redaction_scanned(db::Conn& conn, std::string_view job_id);

void register_record_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::redact_export
