#pragma once
// The media the transcript editor plays for a job. Most files play as they are; an MP3 source
// plays through an M4A copy (AAC in MP4) that ffmpeg makes in the background into the `playback`
// folder of the application data folder. The copy's name carries a digest of the source's path,
// size and modification time, so a changed source gets a new copy and the old one is removed.
// Nobody waits for a copy: until it exists the editor plays the source itself.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class DbState;
}
namespace talvora_offline_lib::app {
class MediaAccess;
}

namespace talvora_offline_lib::editing {

inline constexpr std::string_view kPlaybackLogTarget = "talvora_offline_lib::playback";

// Where copies go and what stops a running copy (the application's shutdown).
struct PlaybackContext {
  std::filesystem::path data_dir;
  util::runtime::CancellationToken stop = util::runtime::CancellationToken::never();
};

// A media path whose file name has the extension "mp3" in any ASCII case (talk.MP3,
// archive.tar.mp3; not ".mp3" alone, not talk.mp3.wav).
bool is_mp3_source(std::string_view media_path);

// "<job id>-<first 12 hex digits of SHA-256(path text, size u64 LE, mtime seconds u64 LE)>.m4a".
// Reads only the file's metadata (following links); unreadable metadata counts as size 0, time 0.
std::string playback_copy_name(std::string_view job_id, std::string_view media_path);

// ffmpeg's arguments: the first audio stream of `media` (read as a local file only) as AAC at
// 160 kbit/s in MP4 with the index at the front, written to `temp`.
std::vector<std::string> playback_copy_args(const std::filesystem::path& media, const std::filesystem::path& temp);

// Makes the job's copy when it does not exist yet, one copy at a time in the process. Gives the
// path to play: the copy, or the media path when the source is not MP3, the id is not file-safe or
// the copy failed (logged as "playback copy failed, playing the original: {}"). Blocks while
// ffmpeg runs; the background task runs it.
std::filesystem::path playback_copy_maker(const PlaybackContext& ctx, const std::string& job_id,
                                          const std::string& media_path);

// Starts playback_copy_maker as a detached background task for an MP3 source; does nothing for
// other media. Never fails.
void spawn_mp3_playback_copy(const PlaybackContext& ctx, const std::string& job_id, const std::string& media_path);

// The path the editor plays for the job: the finished copy of an MP3 source, else the job's media
// path (local copy, else original; empty when both are). Starts a missing copy and grants the
// answered path to the page for this job. Errors: "job {id} not found", "get job {id}: {}",
// "db mutex: {}", "join playback_source: {}". Its looks at the media end at `cancel` or `deadline`
// (the command's); a copy it starts follows `ctx.stop` only.
Result<std::string> playback_source(const db::DbState& db, const PlaybackContext& ctx, app::MediaAccess* media,
                                    const std::string& job_id, const util::runtime::CancellationToken& cancel,
                                    util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::editing
