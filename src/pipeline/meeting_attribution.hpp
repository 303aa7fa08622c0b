#pragma once
// Who spoke each word of a meeting recording: the person at the microphone or the far side.
//
// The whole gated mono recording has been transcribed as one stream; the recorder's system-audio
// voice intervals say when the far side spoke. Each word is labelled by those intervals, short
// stray stretches inside a sentence are given to the side that holds most of it, and every segment
// is re-cut where the label changes.
//
//   auto timeline = prepare_remote_intervals(sidecar.intervals, sysvad_hangover_ms());
//   segments = attribute_meeting_words(std::move(segments), timeline, meeting_snap_boundaries());
#include <vector>

#include "db/segments.hpp"
#include "pipeline/sysvad.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr const char* kLocalSpeakerKey = "SPEAKER_ME";

// A stretch of far-side speech on the recording's time line, half-open [start, end).
struct RemoteInterval {
  double start = 0.0;
  double end = 0.0;
};

// Each interval starts 50 ms earlier and loses the detector's hangover at its end (never shorter
// than 10 ms); intervals closer than 0.7 s to the previous entry are merged into it, in file order.
std::vector<RemoteInterval> prepare_remote_intervals(const std::vector<SysVadInterval>& intervals,
                                                     double hangover_s);

// Re-cuts every segment into runs of local words (source "local", key "SPEAKER_ME") and remote
// words (source "remote", key left empty for the speaker labelling). A segment without words goes
// whole to the side that covers more than half of it. With `snap`, stretches of fewer than 3 words
// and at most 0.6 s that disagree with their sentence's majority take the majority's side.
std::vector<db::Segment> attribute_meeting_words(std::vector<db::Segment> segments,
                                                 const std::vector<RemoteInterval>& timeline, bool snap);

// TALVORA_MEETING_SNAP_BOUNDARIES: on unless "false" (any ASCII case) or "0".
bool meeting_snap_boundaries();

}  // namespace talvora_offline_lib::pipeline
