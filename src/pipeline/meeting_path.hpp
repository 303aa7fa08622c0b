#pragma once
// The meeting path: a recording whose microphone and system audio were mixed into one gated mono
// track, with the recorder's side-car of system-audio voice intervals beside it. The transcript says
// who spoke: "You" at the microphone (source "local") or the far side (source "remote"). A recording
// whose far side never spoke is transcribed as an in-person meeting and diarized.
// run_meeting_path itself is declared in run_context.hpp beside the other paths.
#include <optional>
#include <vector>

#include "pipeline/sysvad.hpp"

namespace talvora_offline_lib::pipeline {

enum class MeetingMode {
  in_person,   // no (or, with a minimum set, too little) system-audio speech: the mix diarized like any file
  per_clip,    // the sequential path's voice-activity chunks, then attribution (the default)
  continuous,  // the whole recording in one engine call, then attribution
};

// Seconds of system-audio voice in the side-car: the sum of max(end - start, 0), as listed.
double remote_speech_total(const std::vector<SysVadInterval>& intervals);

// TALVORA_MEETING_MIN_REMOTE_SECONDS; none when unset or unparsable (no range check).
std::optional<double> meeting_min_remote_seconds();
// TALVORA_MEETING_CONTINUOUS: off when unset, "false" (any ASCII case) or "0".
bool meeting_continuous();

// In-person when the remote total is below the minimum, or without one when the far side never
// spoke; else continuous or per-clip by the switch.
MeetingMode choose_meeting_mode(double remote_total, std::optional<double> min_remote_seconds, bool continuous);

}  // namespace talvora_offline_lib::pipeline
