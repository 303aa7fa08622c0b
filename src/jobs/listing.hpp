#pragma once
// The read-only job commands: the library list, one job's detail, and the word at a time.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/conn.hpp"
#include "db/highlights.hpp"
#include "db/redactions.hpp"
#include "jobs/job.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::jobs {

struct SegmentRow {
  std::int64_t id = 0;
  std::string job_id;
  std::int64_t position = 0;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string speaker_key;
  std::string speaker;  // the display name, or the key when the speaker has no row
  std::string text;
  bool edited = false;
  std::string words_json;
  std::int64_t edit_version = 0;
  std::string source;
};

struct SpeakerRow {
  std::string job_id;
  std::string speaker_key;
  std::string display_name;
  std::optional<std::string> color;
};

// One segment from a statement whose first twelve columns are s.id, s.job_id, s.position,
// s.start_seconds, s.end_seconds, s.speaker_key, the speaker's display name (or key), s.text,
// s.edited, s.words_json, s.edit_version and s.source, as list_segments selects them.
Result<SegmentRow> read_segment_row(const db::Stmt& st);

// In position order; an unknown job has none. Errors: "prepare list_segments: {}",
// "query list_segments: {}", "decode list_segments row: {}".
Result<std::vector<SegmentRow>> list_segments(db::Conn& conn, std::string_view job_id);
// In speaker-key order; errors as list_segments with list_speakers.
Result<std::vector<SpeakerRow>> list_speakers(db::Conn& conn, std::string_view job_id);

// The SQL of the library list: the job columns and the segment, speaker and redaction counts and
// the preview of a finished job (positions 48 to 51), newest first, help documents left out.
extern const std::string kListJobsSql;

// One row of the library list.
struct JobListItem {
  Job job;
  std::int64_t segment_count = 0;
  std::int64_t speaker_count = 0;
  std::int64_t redaction_count = 0;
  std::optional<std::string> preview_text;  // a finished job's first three segments, 200 characters at most
};

using RedactionRow = db::RedactionRow;

// One job with everything the editor shows of it, read in one hold of the lock.
struct JobDetail {
  Job job;
  std::vector<SegmentRow> segments;
  std::vector<SpeakerRow> speakers;
  std::vector<db::HighlightRow> highlights;
  std::vector<RedactionRow> redactions;
  std::vector<std::string> available_languages;
  bool media_available = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> checked_words;  // (start_ms, end_ms)
};

// The library list as records, rows and order as list_jobs_body. Errors: "prepare list_jobs: {}",
// "query list_jobs: {}", "decode list_jobs row: {}".
Result<std::vector<JobListItem>> list_job_items(db::Conn& conn);

// The job and its child rows; none when no row has the id. `media_available` is left false: the
// file is looked at off the lock (media_available below). Errors: those of the readers
// (list_segments, list_speakers, list_highlights, "prepare list_redactions: {}", ...).
Result<std::optional<JobDetail>> load_job_detail(db::Conn& conn, std::string_view job_id);

// Every job as {job, segment_count, speaker_count, redaction_count, preview_text}. One unreadable
// row fails the whole list.
Result<nlohmann::ordered_json> list_jobs_body(const db::DbState& db);

// Whether the job's media can be played: true for what is not a recording; otherwise whether its
// local copy or its source names a regular file, looked at through the outside-path helper.
// Errors: the helper's (a file that does not answer, the token, the deadline).
Result<bool> media_available(const Job& job, const util::runtime::CancellationToken& cancel,
                             util::runtime::Deadline deadline);

// {job, segments, speakers, highlights, redactions, available_languages, media_available,
// checked_words}: the rows read in one hold of the lock, the media looked at after it. Errors:
// "job not found: {id}" when no row has the id; "get job {id}: its media file did not answer: {}"
// when the media's file system does not answer within the look's wait or the command's limits.
Result<nlohmann::ordered_json> get_job_body(const db::DbState& db, const std::string& job_id,
                                            const util::runtime::CancellationToken& cancel,
                                            util::runtime::Deadline deadline);

struct GetWordAtRequest {
  std::string job_id;
  double t_seconds = 0.0;
};
Status decode_json(const util::json::Value& v, GetWordAtRequest& out);

// {word, segment_id, segment_start_s, segment_end_s, speaker_key}; all null when no segment holds
// the time (within 1 ms).
Result<nlohmann::ordered_json> get_word_at(const db::DbState& db, const GetWordAtRequest& request);

}  // namespace talvora_offline_lib::jobs
