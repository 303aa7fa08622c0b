#pragma once
// Reflowing a stored transcript into paragraphs: the job's unedited segments are split by a
// paragraph style (reflow_engine) and the job's rows rewritten, all in one transaction.
//
// A rewrite deletes and re-inserts every segment row of the job, so every segment gets a new id and
// rows that hang off segment ids go with the old ones. The reflow therefore refuses a job whose
// segments carry highlights, redactions, translations or personal-data decisions, and a document
// job (its segments are tied to places in the source document). Edited segments are never split;
// a row whose words cannot be read is carried over as it is stored.
#include <cstddef>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "jobs/job_options.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::editing {

struct ReflowCounts {
  std::size_t before = 0;
  std::size_t after = 0;
  // The job's rows were rewritten (and got new ids).
  bool rewritten() const { return before != after; }
};

// Refusal texts, checked in this order.
inline constexpr std::string_view kHasHighlights = "Job has highlights; delete them before reformatting paragraphs.";
inline constexpr std::string_view kHasRedactions = "Job has redactions; delete them before reformatting paragraphs.";
inline constexpr std::string_view kHasTranslations =
    "Job has translations; delete them before reformatting paragraphs.";
inline constexpr std::string_view kHasPiiDecisions =
    "Job has personal-data decisions; clear them before reformatting paragraphs.";
inline constexpr std::string_view kIsDocument =
    "Job is a document; its paragraphs follow the source document and cannot be reformatted.";

// Reflows the job's segments with `style` in its own transaction; the caller holds the connection.
// A job without segments (or without a row) gives 0 and 0. When nothing splits nothing is written.
// Errors: "begin reflow_job tx: {}", "count highlights: {}", "count redactions: {}",
// "count translations: {}", "count personal-data decisions: {}", "read job kind: {}", the refusal
// texts above, "prepare reflow read: {}", "query reflow rows: {}", "decode reflow row: {}",
// "commit reflow no-op: {}", "delete segments: {}", "prepare reflow insert: {}",
// "serialize words: {}", "insert reflow row {i}: {}", "commit reflow: {}". Any failure rolls back.
Result<ReflowCounts> reflow_transaction(db::Conn& conn, std::string_view job_id, jobs::ParagraphStyle style);

// Stores the job's new style (committed on its own, so it stays stored whatever the reflow gives),
// then reflows the job with it. Errors: "set paragraph style {id}: {}", "job not found: {id}",
// reflow_transaction's.
Result<ReflowCounts> update_job_paragraph_style(db::Conn& conn, std::string_view job_id, jobs::ParagraphStyle style);

// Reflows the job with its stored style. The style lookup, the reflow and, when the rows were
// rewritten, the job's `updated_at` run in one transaction. A job id without a row gives 0 and 0.
// Errors: "begin reflow_job tx: {}", "get job {id}: {}", reflow_transaction's, "touch job: {}".
Result<ReflowCounts> reformat_job_paragraphs(db::Conn& conn, std::string_view job_id);

}  // namespace talvora_offline_lib::editing
