#pragma once
// The job record: one row of `jobs`, the fixed column list every reader selects through, and the
// shared row operations. None of the operations locks, begins or commits: the caller holds the
// connection (DbState::with) for the whole step.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::jobs";

// The 48 columns map_job_row reads, by position. `detected_language` sits after `paragraph_style`
// here although it is the 7th field of Job: the column was added late and readers must not move.
inline constexpr std::string_view kJobColumns = R"(
    id, name, original_path, local_copy_path, duration_seconds, language,
    diarization_enabled, max_speakers, model_id, hotwords_json, power_profile,
    status, stage, progress_pct, error_code, error_message,
    created_at, updated_at, finished_at,
    txt_path, docx_path, srt_path, vtt_path,
    pipeline_profile_json, metadata_json,
    summary_text, summary_generated_at,
    folder_id, source_kind, source_format,
    redacted_export_path, redacted_export_at, redaction_scanned_at,
    media_kind, origin,
    enhanced_notes_md, enhanced_notes_generated_at,
    transcript_digest_md, transcript_digest_hash,
    timecode_offset_seconds, timecode_offset_enabled, timecode_frame_rate,
    timecode_drop_frame, timecode_source, paragraph_style,
    detected_language, enhanced_notes_by, follow_up
)";
inline constexpr int kJobColumnCount = 48;

// Field order is the key order of the JSON form.
struct Job {
  std::string id;
  std::string name;
  std::string original_path;
  std::optional<std::string> local_copy_path;
  std::optional<double> duration_seconds;
  std::string language;
  std::optional<std::string> detected_language;
  bool diarization_enabled = false;
  std::int64_t max_speakers = 0;
  std::string model_id;
  std::optional<std::string> hotwords_json;
  std::optional<std::string> power_profile;
  std::string status;
  std::optional<std::string> stage;
  std::optional<double> progress_pct;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> txt_path;
  std::optional<std::string> docx_path;
  std::optional<std::string> srt_path;
  std::optional<std::string> vtt_path;
  std::optional<std::string> pipeline_profile_json;
  std::string metadata_json;
  std::optional<std::string> summary_text;
  std::optional<std::int64_t> summary_generated_at;
  std::optional<std::string> folder_id;
  std::string source_kind;
  std::optional<std::string> source_format;
  std::optional<std::string> redacted_export_path;
  std::optional<std::int64_t> redacted_export_at;
  std::optional<std::int64_t> redaction_scanned_at;
  std::string media_kind;
  std::string origin;
  std::optional<std::string> enhanced_notes_md;
  std::optional<std::int64_t> enhanced_notes_generated_at;
  std::optional<std::string> transcript_digest_md;
  std::optional<std::string> transcript_digest_hash;
  std::optional<double> timecode_offset_seconds;
  bool timecode_offset_enabled = false;
  std::optional<double> timecode_frame_rate;
  bool timecode_drop_frame = false;
  std::optional<std::string> timecode_source;
  std::string paragraph_style;
  std::optional<std::string> enhanced_notes_by;
  std::optional<std::string> follow_up;
};

// All 48 keys, absent values as null. The rvalue form moves the texts instead of copying them.
nlohmann::ordered_json job_to_json(const Job& job);
nlohmann::ordered_json job_to_json(Job&& job);

// What insert_job needs; every other column takes its default.
struct NewJob {
  std::string id;
  std::string name;
  std::string original_path;
  std::optional<std::string> local_copy_path;
  std::string language;
  bool diarization_enabled = false;
  std::int64_t max_speakers = 0;
  std::string model_id;
  std::optional<std::string> hotwords_json;
  std::optional<std::string> folder_id;
  std::string source_kind;
  std::optional<std::string> source_format;
  std::string media_kind;
  // "meeting" for a recording made in the application; everything else is "batch".
  std::string origin = "batch";
};

// Reads positions 0..47 of the current row (further columns are the caller's). Strict by storage
// class; the first failing column ends the read.
Result<Job> map_job_row(const db::Stmt& st);

// Absent when no row has the id. Error: "get job {id}: {cause}".
Result<std::optional<Job>> load_job(db::Conn& conn, std::string_view job_id);

// A new `queued` row. Error: "insert job {id}: {cause}".
Status insert_job(db::Conn& conn, const NewJob& job);

// The oldest job whose original or local-copy path is exactly `path`. Error: "job_id_for_path: {}".
Result<std::optional<std::string>> job_id_for_path(db::Conn& conn, std::string_view path);

// Error: "set follow-up {id}: {cause}". `updated_at` is left alone.
Status set_follow_up(db::Conn& conn, std::string_view job_id, const std::optional<std::string>& value);

}  // namespace talvora_offline_lib::jobs
