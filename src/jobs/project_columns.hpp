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

// In the order of a bundle's job record; names and fields are those of the job row's table.
inline constexpr auto kProjectColumns = std::make_tuple(
    job_column(&Job::name),
    job_column(&Job::original_path),
    job_column(&Job::duration_seconds),
    job_column(&Job::language),
    job_column(&Job::diarization_enabled),
    job_column(&Job::max_speakers),
    job_column(&Job::model_id),
    job_column(&Job::hotwords_json),
    job_column(&Job::power_profile),
    job_column(&Job::status),
    job_column(&Job::created_at),
    job_column(&Job::updated_at),
    job_column(&Job::finished_at),
    job_column(&Job::pipeline_profile_json),
    job_column(&Job::metadata_json),
    job_column(&Job::summary_text),
    job_column(&Job::summary_generated_at),
    job_column(&Job::source_kind),
    job_column(&Job::source_format),
    job_column(&Job::media_kind),
    job_column(&Job::origin),
    job_column(&Job::redaction_scanned_at),
    job_column(&Job::enhanced_notes_md),
    job_column(&Job::enhanced_notes_generated_at),
    job_column(&Job::transcript_digest_md),
    job_column(&Job::transcript_digest_hash),
    job_column(&Job::timecode_offset_seconds),
    job_column(&Job::timecode_offset_enabled),
    job_column(&Job::timecode_frame_rate),
    job_column(&Job::timecode_drop_frame),
    job_column(&Job::timecode_source),
    job_column(&Job::paragraph_style));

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
