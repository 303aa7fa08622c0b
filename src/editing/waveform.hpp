#pragma once
// The waveform the player bar draws for a job: peak pairs of the job's media, computed by
// media::compute_waveform_peaks and kept in the `waveforms` folder of the application data folder.
// A cached file's name carries a digest of the media's path, size and modification time, so a
// changed or replaced file gets new peaks and the stale ones are removed.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "media/waveform_peaks.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::editing {

inline constexpr std::size_t kDefaultWaveformPeaks = 400;

struct WaveformContext {
  std::filesystem::path data_dir;
  util::runtime::CancellationToken stop = util::runtime::CancellationToken::never();
  // The calling command's deadline: the media may lie on a mount that stopped answering, and every
  // look at it and ffmpeg's read of it go through util::outside with `stop` and this.
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;
};

std::filesystem::path waveform_dir(const std::filesystem::path& data_dir);

// "<job id>-<first 12 hex digits of SHA-256(path text, size u64 LE, mtime ns u64 LE)>-<count>.peaks".
// Reads only the file's metadata; unreadable metadata counts as size 0, time 0.
std::string waveform_cache_name(std::string_view job_id, std::string_view media_path, std::size_t count);

// The JSON form of peaks on the wire and in the cache: {"count": n, "peaks": [[min, max], …]}.
std::string peaks_to_json(const std::vector<media::PeakPair>& peaks);
// Reads it back; none for anything that is not exactly that shape with `count` pairs.
std::optional<std::vector<media::PeakPair>> peaks_from_json(std::string_view text, std::size_t count);

// The job's peaks: the cached ones when the media is unchanged, else computed (blocking while
// ffmpeg runs), cached and answered. A cache that cannot be written is only logged.
// Errors: "job {id} not found", "job {id} has no media file", "get job {id}: {}", "db mutex: {}",
// and those of media::compute_waveform_peaks.
Result<std::vector<media::PeakPair>> job_waveform_peaks(const db::DbState& db, const WaveformContext& ctx,
                                                        const std::string& job_id, std::size_t count);

}  // namespace talvora_offline_lib::editing
