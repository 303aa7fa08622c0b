#pragma once
// The one home of the library's media: where recordings and imported copies lie, which jobs use
// which media file, and the removal of what no job uses. Which jobs use a file is judged by the
// file's identity: a job that names
// a recording through "..", a link or a linked data folder uses it as much as one that spells it
// plainly. The judgement and the removal of what no job uses happen under one hold of the database
// lock, so a job made in between keeps its file; the identities of the paths the jobs name are
// learnt before, off the lock, through the outside-path helper (a job may name a file on a mount
// that stopped answering).
//
//   auto done = change_job_media(ctx, job_id, [&](db::Conn& c) -> Result<std::vector<std::string>> {
//     ... change the rows; answer the paths the job named before ...
//   });
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/conn.hpp"
#include "jobs/job_context.hpp"
#include "util/outside_path.hpp"
#include "util/result.hpp"
#include "util/user_file.hpp"

namespace talvora_offline_lib::jobs {

// ---- the layout of the library's media

std::filesystem::path recordings_dir(const std::filesystem::path& data_dir);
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
};

// Whether `path` lies exactly at recordings/<x>/<file> or imported/<x>/<file> of the data folder,
// judged on its normalised text alone (nothing is looked at on the path).
bool lies_in_library_media(const std::filesystem::path& data_dir, std::string_view path);
// Removes what `left` allows, under the lock that judged it: the former media (as
// remove_recording_media does, and the same below imported) and the files of imported/<id> no job
// uses (links removed as links, folders inside left alone), then the folder when it became empty.
// Only for a file-safe id. Never reports.
void remove_media_leftovers(const std::filesystem::path& data_dir, std::string_view job_id, const MediaLeftovers& left);
// ---- which jobs use which file

// What is known of the files the jobs' paths name: none for a path where nothing is.
using MediaIdentities = std::map<std::string, std::optional<util::outside::FileId>>;

// Every distinct non-empty `original_path` and `local_copy_path` of the jobs. Error: the database's.
Result<std::set<std::string>> named_media_paths(db::Conn& conn);

// The names directly in `folder` that some job's path names (as written, normalised), whether or
// not a file is there: a new file in the folder never takes one. Error: the database's.
Result<std::set<std::string>> names_jobs_use_in(db::Conn& conn, const std::filesystem::path& folder);

// Publishes `temp`, a finished copy in the folder of `final_path` (a job's imported folder), under
// `final_path`'s name or the first free "name (n).ext" that no file holds and no job names (a job
// made by transcribe-again may still name a file gone from there). Called under the lock, like every
// change of which file a job names. Errors: "look up ...", the publication's.
Result<std::filesystem::path> publish_library_media(db::Conn& conn, util::TempFile& temp,
                                                    const std::filesystem::path& final_path);

// Removes a copy just put in place in an imported folder that no row came to name (the change
// that placed it failed); nothing outside the library's media folders. Never reports.
void remove_unnamed_copy(const std::filesystem::path& data_dir, const std::filesystem::path& placed);

// Adds the identities of `paths` to `known`, looked at off the lock with the context's limits.
// Error: the helper's (a path that did not answer, the token, the deadline).
Status learn_identities(const JobContext& ctx, MediaIdentities& known, const std::set<std::string>& paths);

// What of `former` (the media paths a job named before its change) and of the files directly in
// imported/<job id> no job names now, judged under the caller's lock from the rows as they stand
// and the identities in `known`. None when some job names a path whose identity is not known yet:
// `unknown` then holds those paths, to be learnt off the lock before judging again.
Result<std::optional<MediaLeftovers>> judge_media_leftovers(db::Conn& conn, const std::filesystem::path& data_dir,
                                                            std::string_view job_id,
                                                            const std::vector<std::string>& former,
                                                            const MediaIdentities& known,
                                                            std::set<std::string>& unknown);

// Asked under the hold of the database lock in which a new job's row is written: a job may be made
// for a file of the library's media folders only while that file is there. Removals judge and
// remove under the same lock, so a job made here keeps its file, and a job whose file a removal
// took first is refused rather than made without media. A file elsewhere is the user's and never
// removed, so nothing is looked at there (it may lie on a mount that does not answer).
// Error: "original file no longer exists at {path}".
Status claim_media_for_new_job(const std::filesystem::path& data_dir, std::string_view path);

// A change to a job's media under the lock (deleting it, pointing it elsewhere, replacing it): it
// answers the paths the job named before (none for a job that had none).
using MediaChange = std::function<Result<std::vector<std::string>>(db::Conn&)>;

// Runs `change` under the database lock, then removes what of the job's former media and of its
// imported folder no job uses any more (remove_media_leftovers), judged and removed in one hold of
// the lock. When that cannot be judged (a job's media on a mount that does not answer, rows that
// cannot be read), everything is kept, a warning logged, and a recording the job leaves is marked
// released, so the start-up sweep never takes it in again as a new meeting. The change's error ends
// it with nothing removed.
Status change_job_media(const JobContext& ctx, std::string_view job_id, const MediaChange& change);

// Points a job at other media (a relink). With `copy`, a finished copy in the job's imported
// folder, the copy is published there under `target`'s name or the first free one no job names,
// and what of that folder no job uses any more goes, judged as a delete judges; without it the job
// names `path` itself and nothing is removed. A recording the job leaves stays the user's but is
// marked released, so the start-up sweep does not take it in again. Answers the path the job names
// now. A caller already answered finds nothing changed. Errors: "job not found: {id}", "move media
// into {target}: {}", "set media source {id}: {}", the database's.
Result<std::string> relink_job_media(const JobContext& ctx, const std::string& job_id, const std::string& path,
                                     std::optional<util::TempFile>& copy, const std::filesystem::path& target);

// The start-up sweep of the imported folders: removes every file directly in imported/<x> that no
// job names (judged by identity, as a delete judges), then the folders it left empty. An import or a
// relink cut off between putting its copy in place and committing the row that names it leaves
// such a file; a temporary file whose writer is gone goes as well. Judged and removed in one hold
// of the database lock, so a job made meanwhile keeps its file; when some job's media does not
// answer, only the temporary files go. Answers how many files went. Never fails.
std::size_t remove_unnamed_imported_media(const JobContext& ctx);

}  // namespace talvora_offline_lib::jobs
