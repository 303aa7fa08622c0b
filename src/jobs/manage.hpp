#pragma once
// Renaming, cancelling and deleting one job, with the routines other modules share: the name
// update, the cancelled mark, the removal of a job's rows, and the clean-up of its files in the
// application data folder.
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

std::filesystem::path recordings_dir(const std::filesystem::path& data_dir);
std::filesystem::path playback_dir(const std::filesystem::path& data_dir);
// The id joined as it comes: callers that take ids from outside check them first.
std::filesystem::path imported_job_dir(const std::filesystem::path& data_dir, std::string_view job_id);

// Removes a recording's media file and then its folder when it became empty. Only a regular file
// directly inside one folder of `recordings` qualifies: the path is normalised first, and a link
// (the file or its folder) is never followed. Never reports.
void remove_recording_media(const std::filesystem::path& data_dir, std::string_view path);
// The empty file a recording's folder holds once a job was pointed away from it: the recording
// stays the user's, but the start-up sweep no longer takes it in as a new job.
inline constexpr std::string_view kReleasedRecordingMarker = "released";
// Leaves that mark beside `path` when it lies exactly at recordings/<x>/<file> (as
// remove_recording_media judges it); elsewhere nothing happens. Never reports.
void mark_recording_released(const std::filesystem::path& data_dir, std::string_view path);
// Whether a recording's folder holds that mark.
bool is_released_recording(const std::filesystem::path& recording_folder);
// Removes imported/<id> with everything in it (a link there is removed as a link). Never reports.
void remove_imported_job_dir(const std::filesystem::path& data_dir, std::string_view job_id);

// What may go of a job's media once its row is deleted, replaced or pointed elsewhere. A file
// goes only when no job uses it (judged by identity, jobs/media_use): transcribe-again makes a
// second job over the same file, which may lie in the first job's imported folder.
struct MediaLeftovers {
  // The job's former media that no job uses any more: removed when it lies in recordings/<x>/ or
  // imported/<x>/ (the folder too once empty), never elsewhere.
  std::vector<std::string> unused_media;
  // The names of the files directly in imported/<id> that some job uses. The folder's other
  // files go; the folder goes whole when this is empty.
  std::set<std::string> imported_in_use;
  // The jobs could not be read: nothing is removed.
  bool keep_all = false;
};

// Whether `path` lies exactly at recordings/<x>/<file> or imported/<x>/<file> of the data folder,
// judged on its normalised text alone (nothing is looked at on the path).
bool lies_in_library_media(const std::filesystem::path& data_dir, std::string_view path);
// Removes what `left` allows, under the lock that judged it: the former media (as
// remove_recording_media does, and the same below imported) and the files of imported/<id> no job
// uses (links removed as links, folders inside left alone), then the folder when it became empty.
// Only for a file-safe id. Never reports.
void remove_media_leftovers(const std::filesystem::path& data_dir, std::string_view job_id, const MediaLeftovers& left);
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
