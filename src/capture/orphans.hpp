#pragma once
// The orphan recording sweep: finished recordings under `recordings` that never became a job (the
// hand-over at stop failed, or the application ended first) are handed to meeting ingest, oldest
// first. Media files are never deleted or moved here; only a WAV header that disagrees with the
// file's length is rewritten.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}
namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::capture {

inline constexpr std::string_view kOrphansLogTarget = "talvora_offline_lib::capture::orphans";

struct OrphanRecording {
  std::string recording_id;  // the folder's name
  std::filesystem::path media_path;
  // When the recording started: the media file's modification time less the recording's length
  // (read from its header); the modification time alone when the length is unknown, the scan's
  // start when that cannot be read either.
  util::SystemTime started_at;
};

// The size at or below which a media file holds nothing: 44 bytes for ".wav" (any case), else 2048.
std::uint64_t empty_recording_threshold(const std::filesystem::path& media);

// The length in seconds a media file's header gives: a WAV's data size over its byte rate, else what
// ffmpeg reads. None when neither says.
std::optional<double> recording_duration_seconds(const std::filesystem::path& media);

// Whether the library holds a job for the media path. A failed lookup is logged and counts as yes, so
// the recording is left alone in this run.
bool recording_has_job(db::Conn& conn, std::string_view media_path);

// The orphans under `recordings`, oldest first: the folder is walked without the database lock, and
// the job lookups then run under one hold of it. The folder of `active_id` is left alone. Never fails.
std::vector<OrphanRecording> scan_orphan_recordings(const db::DbState& db, const std::filesystem::path& recordings,
                                                    const std::optional<std::string>& active_id);

// Removes the pipe folders (`talvora-video-{id}` under `temp_root`, holding `audio.fifo`) that video
// recordings of this data folder left when the application died; the active recording's stays. A
// folder that holds anything besides the pipe is left. Answers how many went.
std::size_t remove_stale_video_temp_dirs(const std::filesystem::path& temp_root, const std::filesystem::path& recordings,
                                         const std::optional<std::string>& active_id);

// Scans the application data folder's `recordings`, removes the leftover pipe folders of its video
// recordings and ingests each orphan in turn, named after the applications kept beside it. A
// recording that became the one in progress since the scan is skipped. First every recording movie
// still in fragments, a job's or an orphan's, is copied whole (its fragments stay when that fails). When any was taken in, the user is told by a desktop
// notification and by a notice that waits for the window (`pending-notices`); otherwise it reports
// only through the log.
void sweep_orphan_recordings(const app::AppState& app);

}  // namespace talvora_offline_lib::capture
