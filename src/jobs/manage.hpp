#pragma once
// Renaming, cancelling and deleting one job, with the routines other modules share: the name
// update, the cancelled mark, the removal of a job's rows, and the clean-up of its caches
// (playback copies, waveforms). Its media is judged and removed by jobs/media_use.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "jobs/job_context.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

// 1 to 128 ASCII letters, digits, '-' and '_': only such an id may become part of a path.
bool is_file_safe_job_id(std::string_view id);

// Trims the name (Unicode white space). Errors: "name cannot be empty", "rename job {id}: {}",
// "job not found: {id}".
Status rename_job_row(db::Conn& conn, std::string_view job_id, std::string_view name);

// Sets `cancelled`, `updated_at` and `finished_at` whatever the status; an unknown id is no error.
// Error: "mark job cancelled {id}: {}".
Status mark_job_cancelled(db::Conn& conn, std::string_view job_id);

// Removes the job's rows table by table, then the job row, inside one savepoint: a failure
// removes nothing. A table missing from the database is skipped. Errors:
// "delete job {id} ({table}): {}", "delete job {id} (jobs row): {}".
Status delete_job(db::Conn& conn, std::string_view job_id);

std::filesystem::path playback_dir(const std::filesystem::path& data_dir);

// True for the names of the job's playback copies: the job id, "-", 12 lower-case hex digits and
// ".m4a" or ".m4a.partial". Another job whose id starts with "<id>-" never matches.
bool is_playback_copy_of(std::string_view file_name, std::string_view job_id);
// Removes the job's playback copies and partial copies from the playback folder (only for a
// file-safe id; links and folders are left alone). Never reports.
void remove_playback_copies(const std::filesystem::path& data_dir, std::string_view job_id);
// True for the names of the job's waveform caches: the job id, "-", 12 lower-case hex digits, "-",
// decimal digits and ".peaks". Another job whose id starts with "<id>-" never matches.
bool is_waveform_cache_of(std::string_view file_name, std::string_view job_id);
// Removes the job's waveform caches from `folder` (only for a file-safe id; links and folders are
// left alone). Never reports.
void remove_waveform_caches(const std::filesystem::path& folder, std::string_view job_id);

// ---- the command bodies

Status rename_job(const JobContext& ctx, const std::string& job_id, const std::string& name);
// True when the job was waiting (now `cancelled`, event sent) or running (its token cancelled; the
// worker records the end). False when no waiting or running job has the id.
Result<bool> cancel_job(const JobContext& ctx, const std::string& job_id);
// Takes the job out of the queue (or signals it when it runs) and removes its rows, then the media
// no other job uses (change_job_media), then its grant, playback copies and waveform caches. A
// caller already answered "stopped" or "timed out" (the context's claim) finds nothing deleted.
Status delete_job_and_files(const JobContext& ctx, const std::string& job_id);
// The files of a deleted job besides its media: its grant, playback copies and waveform caches.
// Never reports.
void remove_deleted_job_files(const JobContext& ctx, const std::string& job_id);

}  // namespace talvora_offline_lib::jobs
