#pragma once
// Media probing: one ffmpeg run that reads a file's header and reports its duration, frame rate
// and start timecode (a SMPTE timecode tag, else a Broadcast WAV time reference).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::jobs {

struct MediaProbe {
  std::optional<double> duration_seconds;  // only when it parsed, finite and > 0
  std::optional<std::string> timecode;     // "HH:MM:SS:FF", or with ';' before the frames
  std::optional<std::string> timecode_source;  // "smpte" or "bwf", present exactly with `timecode`
  double timecode_offset_seconds = 0.0;    // meaningful only with `timecode`
  double timecode_frame_rate = 25.0;       // snapped to the exact NTSC rate when close to one
  bool timecode_drop_frame = false;
  // An "Audio:" stream, and a "Video:" stream other than text shown as video (ffmpeg's ANSI reader).
  bool has_audio = false;
  bool has_video = false;
  bool is_media() const { return has_audio || has_video; }
};

// Reads what ffmpeg printed about its input (standard error).
MediaProbe parse_probe_output(std::string_view text);

inline constexpr std::chrono::seconds kProbeDeadline{10};
// How much longer than kProbeDeadline the wait for a probe's thread lasts: ffmpeg must start first.
inline constexpr std::chrono::seconds kProbeThreadSlack{2};

// Runs ffmpeg on the file. Errors: "input file not found: {path}", "ffmpeg sidecar spawn failed: {}",
// "ffmpeg did not read the file header within 10 s" (the child's process group is killed).
Result<MediaProbe> probe_media(const std::string& path);
// As above, giving up at `deadline` instead of kProbeDeadline from now (the error text is the same).
Result<MediaProbe> probe_media(const std::string& path, std::chrono::steady_clock::time_point deadline);

// One object per path, in order: {"path": ..., "duration_s": number or null}, each file probed
// through the outside-path helper with the caller's limits (a file that does not answer gives
// null). Never fails.
nlohmann::ordered_json probe_media_durations(
    const std::vector<std::string>& paths,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never(),
    util::runtime::Deadline deadline = util::runtime::kNoDeadline);

}  // namespace talvora_offline_lib::jobs
