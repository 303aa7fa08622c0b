#pragma once
// A job's timecode settings as the user sets them: the media's start offset, whether it is applied,
// the frame rate the timecode counts in and whether it is drop-frame timecode.
#include <optional>
#include <string>

#include "db/conn.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::editing {

struct TimecodeSettings {
  std::string job_id;
  bool enabled = false;
  double offset_seconds = 0.0;
  std::optional<double> frame_rate;  // none keeps the stored rate
  std::optional<bool> drop_frame;    // none keeps the stored flag
};

// How the offset and rate appear in messages: plain decimal notation, the fewest digits that read
// back to the same value, no fraction for whole values; "NaN", "inf", "-inf".
std::string format_timecode_number(double value);

// Writes the settings. The source becomes "manual" unless the offset is unchanged (within a
// microsecond) and a source is already stored, so saving without touching a detected offset keeps
// it marked as detected. The drop-frame flag is stored at any rate: the timecode formatter counts
// dropped frame numbers only where the rate rounds to 30 or 60 and ignores the flag elsewhere, so
// a job imported with a drop-frame tag at exactly 30 or 60 fps saves like any other.
// `updated_at` becomes now in milliseconds.
// Errors, in the order checked: "timecode offset out of range: {}" (not finite, below 0 or not
// below 86400), "frame rate out of range: {}" (not finite, not above 0 or above 1000),
// "job not found: {}", "read timecode {job}: {}", "update timecode offset {job}: {}".
Status update_project_timecode(db::Conn& conn, const TimecodeSettings& settings, const util::Clock& clock = {});

}  // namespace talvora_offline_lib::editing
