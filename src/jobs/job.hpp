#pragma once
// The job record: one row of `jobs`, the one table of its columns every reader selects through, and
// the shared row operations. None of the operations locks, begins or commits: the caller holds the
// connection (DbState::with) for the whole step.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::jobs";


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

// One column of `jobs`: its name and the Job field that holds it.
template <typename T>
struct JobColumn {
  using Value = T;
  std::string_view name;
  T Job::*field;
};

// Every column of a job row, in the order every reader selects them and map_job_row reads them by
// position. `detected_language` sits after `paragraph_style` here although it is the 7th field of
// Job: the column was added late and readers must not move.
inline constexpr auto kJobRowColumns = std::make_tuple(
    JobColumn<std::string>{"id", &Job::id},
    JobColumn<std::string>{"name", &Job::name},
    JobColumn<std::string>{"original_path", &Job::original_path},
    JobColumn<std::optional<std::string>>{"local_copy_path", &Job::local_copy_path},
    JobColumn<std::optional<double>>{"duration_seconds", &Job::duration_seconds},
    JobColumn<std::string>{"language", &Job::language},
    JobColumn<bool>{"diarization_enabled", &Job::diarization_enabled},
    JobColumn<std::int64_t>{"max_speakers", &Job::max_speakers},
    JobColumn<std::string>{"model_id", &Job::model_id},
    JobColumn<std::optional<std::string>>{"hotwords_json", &Job::hotwords_json},
    JobColumn<std::optional<std::string>>{"power_profile", &Job::power_profile},
    JobColumn<std::string>{"status", &Job::status},
    JobColumn<std::optional<std::string>>{"stage", &Job::stage},
    JobColumn<std::optional<double>>{"progress_pct", &Job::progress_pct},
    JobColumn<std::optional<std::string>>{"error_code", &Job::error_code},
    JobColumn<std::optional<std::string>>{"error_message", &Job::error_message},
    JobColumn<std::int64_t>{"created_at", &Job::created_at},
    JobColumn<std::int64_t>{"updated_at", &Job::updated_at},
    JobColumn<std::optional<std::int64_t>>{"finished_at", &Job::finished_at},
    JobColumn<std::optional<std::string>>{"txt_path", &Job::txt_path},
    JobColumn<std::optional<std::string>>{"docx_path", &Job::docx_path},
    JobColumn<std::optional<std::string>>{"srt_path", &Job::srt_path},
    JobColumn<std::optional<std::string>>{"vtt_path", &Job::vtt_path},
    JobColumn<std::optional<std::string>>{"pipeline_profile_json", &Job::pipeline_profile_json},
    JobColumn<std::string>{"metadata_json", &Job::metadata_json},
    JobColumn<std::optional<std::string>>{"summary_text", &Job::summary_text},
    JobColumn<std::optional<std::int64_t>>{"summary_generated_at", &Job::summary_generated_at},
    JobColumn<std::optional<std::string>>{"folder_id", &Job::folder_id},
    JobColumn<std::string>{"source_kind", &Job::source_kind},
    JobColumn<std::optional<std::string>>{"source_format", &Job::source_format},
    JobColumn<std::optional<std::string>>{"redacted_export_path", &Job::redacted_export_path},
    JobColumn<std::optional<std::int64_t>>{"redacted_export_at", &Job::redacted_export_at},
    JobColumn<std::optional<std::int64_t>>{"redaction_scanned_at", &Job::redaction_scanned_at},
    JobColumn<std::string>{"media_kind", &Job::media_kind},
    JobColumn<std::string>{"origin", &Job::origin},
    JobColumn<std::optional<std::string>>{"enhanced_notes_md", &Job::enhanced_notes_md},
    JobColumn<std::optional<std::int64_t>>{"enhanced_notes_generated_at", &Job::enhanced_notes_generated_at},
    JobColumn<std::optional<std::string>>{"transcript_digest_md", &Job::transcript_digest_md},
    JobColumn<std::optional<std::string>>{"transcript_digest_hash", &Job::transcript_digest_hash},
    JobColumn<std::optional<double>>{"timecode_offset_seconds", &Job::timecode_offset_seconds},
    JobColumn<bool>{"timecode_offset_enabled", &Job::timecode_offset_enabled},
    JobColumn<std::optional<double>>{"timecode_frame_rate", &Job::timecode_frame_rate},
    JobColumn<bool>{"timecode_drop_frame", &Job::timecode_drop_frame},
    JobColumn<std::optional<std::string>>{"timecode_source", &Job::timecode_source},
    JobColumn<std::string>{"paragraph_style", &Job::paragraph_style},
    JobColumn<std::optional<std::string>>{"detected_language", &Job::detected_language},
    JobColumn<std::optional<std::string>>{"enhanced_notes_by", &Job::enhanced_notes_by},
    JobColumn<std::optional<std::string>>{"follow_up", &Job::follow_up});

inline constexpr int kJobColumnCount = static_cast<int>(std::tuple_size_v<decltype(kJobRowColumns)>);

// Calls fn(column) for each column of kJobRowColumns, in order.
template <typename F>
constexpr void for_each_job_column(F&& fn) {
  std::apply([&](const auto&... column) { (fn(column), ...); }, kJobRowColumns);
}

// The column of kJobRowColumns that holds `field`; not a constant expression when no column does.
template <typename T>
consteval JobColumn<T> job_column(T Job::*field) {
  JobColumn<T> found{{}, nullptr};
  bool matched = false;
  for_each_job_column([&](const auto& column) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(column)>::Value, T>) {
      if (column.field == field) {
        found = column;
        matched = true;
      }
    }
  });
  if (!matched) throw "not a column of the job row";
  return found;
}

// The names of kJobRowColumns joined with ", ", for a SELECT list.
const std::string& job_column_list();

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

// Reads positions 0..47 of the current row, the columns of job_column_list() (further columns are
// the caller's). Strict by storage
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
