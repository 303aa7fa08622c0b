#pragma once
// Meeting-note drafts are typed while a recording runs and normally become the job's notes when the
// recording is ingested. A draft older than a week whose recording folder is gone can never be
// ingested any more; it is removed at start. A draft whose recording folder still exists is kept
// however old it is: its recording may be one a crash left without a job, and the orphan
// recording sweep still needs its notes.
#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace talvora_offline_lib::db {
class Conn;
class DbState;
}  // namespace talvora_offline_lib::db

namespace talvora_offline_lib::startup {

inline constexpr std::int64_t kStaleDraftAgeMs = 604'800'000;  // 7 days

// Deletes the drafts updated before now_ms - kStaleDraftAgeMs (one updated exactly at the cutoff
// stays) whose folder recordings_dir/<recording_id> does not exist. Returns how many went.
Result<std::int64_t> delete_stale_meeting_note_drafts(db::Conn& conn, const std::filesystem::path& recordings_dir,
                                                      std::int64_t now_ms);

// The start-up clean-up: runs the deletion under the database lock and logs the outcome. Never
// fails; a poisoned database lock skips the clean-up silently.
void gc_stale_meeting_note_drafts(const db::DbState& db, const std::filesystem::path& data_dir, std::int64_t now_ms);

}  // namespace talvora_offline_lib::startup
