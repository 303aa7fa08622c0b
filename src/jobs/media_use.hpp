#pragma once
// Which jobs use which media file of the library, judged by the file's identity: a job that names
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
#include "jobs/manage.hpp"
#include "util/outside_path.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

// What is known of the files the jobs' paths name: none for a path where nothing is.
using MediaIdentities = std::map<std::string, std::optional<util::outside::FileId>>;

// Every distinct non-empty `original_path` and `local_copy_path` of the jobs. Error: the database's.
Result<std::set<std::string>> named_media_paths(db::Conn& conn);

// The names directly in `folder` that some job's path names (as written, normalised), whether or
// not a file is there: a new file in the folder never takes one. Error: the database's.
Result<std::set<std::string>> names_jobs_use_in(db::Conn& conn, const std::filesystem::path& folder);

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

}  // namespace talvora_offline_lib::jobs
