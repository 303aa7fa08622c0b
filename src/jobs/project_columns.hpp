#pragma once
// The columns of a job row that a project takes from one library to another, each with its field
// of Job: a bundle's job record, the read that fills it and the import that writes it back all go
// through this one list. A job's identity, its files here and its place in the library (id,
// local_copy_path, folder_id) are the receiving library's own and are not among them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "jobs/job.hpp"

namespace talvora_offline_lib::jobs {

// One column: its name in `jobs` and the Job field that holds it.
template <typename T>
struct JobColumn {
  using Value = T;
  std::string_view name;
  T Job::*field;
};

// In the order of a bundle's job record.
inline constexpr auto kProjectColumns = std::make_tuple(
    JobColumn<std::string>{"name", &Job::name},
    JobColumn<std::string>{"original_path", &Job::original_path},
    JobColumn<std::optional<double>>{"duration_seconds", &Job::duration_seconds},
    JobColumn<std::string>{"language", &Job::language},
    JobColumn<bool>{"diarization_enabled", &Job::diarization_enabled},
    JobColumn<std::int64_t>{"max_speakers", &Job::max_speakers},
    JobColumn<std::string>{"model_id", &Job::model_id},
    JobColumn<std::optional<std::string>>{"hotwords_json", &Job::hotwords_json},
    JobColumn<std::optional<std::string>>{"power_profile", &Job::power_profile},
    JobColumn<std::string>{"status", &Job::status},
    JobColumn<std::int64_t>{"created_at", &Job::created_at},
    JobColumn<std::int64_t>{"updated_at", &Job::updated_at},
    JobColumn<std::optional<std::int64_t>>{"finished_at", &Job::finished_at},
    JobColumn<std::optional<std::string>>{"pipeline_profile_json", &Job::pipeline_profile_json},
    JobColumn<std::string>{"metadata_json", &Job::metadata_json},
    JobColumn<std::optional<std::string>>{"summary_text", &Job::summary_text},
    JobColumn<std::optional<std::int64_t>>{"summary_generated_at", &Job::summary_generated_at},
    JobColumn<std::string>{"source_kind", &Job::source_kind},
    JobColumn<std::optional<std::string>>{"source_format", &Job::source_format},
    JobColumn<std::string>{"media_kind", &Job::media_kind},
    JobColumn<std::string>{"origin", &Job::origin},
    JobColumn<std::optional<std::int64_t>>{"redaction_scanned_at", &Job::redaction_scanned_at},
    JobColumn<std::optional<std::string>>{"enhanced_notes_md", &Job::enhanced_notes_md},
    JobColumn<std::optional<std::int64_t>>{"enhanced_notes_generated_at", &Job::enhanced_notes_generated_at},
    JobColumn<std::optional<std::string>>{"transcript_digest_md", &Job::transcript_digest_md},
    JobColumn<std::optional<std::string>>{"transcript_digest_hash", &Job::transcript_digest_hash},
    JobColumn<std::optional<double>>{"timecode_offset_seconds", &Job::timecode_offset_seconds},
    JobColumn<bool>{"timecode_offset_enabled", &Job::timecode_offset_enabled},
    JobColumn<std::optional<double>>{"timecode_frame_rate", &Job::timecode_frame_rate},
    JobColumn<bool>{"timecode_drop_frame", &Job::timecode_drop_frame},
    JobColumn<std::optional<std::string>>{"timecode_source", &Job::timecode_source},
    JobColumn<std::string>{"paragraph_style", &Job::paragraph_style});

inline constexpr std::size_t kProjectColumnCount = std::tuple_size_v<decltype(kProjectColumns)>;

// The names joined with ", ", for a SELECT or INSERT list.
std::string project_column_list();

// Calls fn(column) for each column, in order.
template <typename F>
constexpr void for_each_project_column(F&& fn) {
  std::apply([&](const auto&... column) { (fn(column), ...); }, kProjectColumns);
}

// Reads the project columns from positions first, first + 1, … of the current row into `job`.
// Strict by storage class; the first failing column ends the read.
Status read_project_columns(const db::Stmt& st, int first, Job& job);

// Binds the project columns of `job` to ?first, ?first + 1, …
Status bind_project_columns(db::Stmt& st, int first, const Job& job);

}  // namespace talvora_offline_lib::jobs
