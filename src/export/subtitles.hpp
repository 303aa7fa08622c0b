#pragma once
// Subtitle cues: a segment longer than a reader can follow is cut into cues of about seven seconds,
// by its word timings when it has usable ones, else into equal slices with equal numbers of words.
#include <string>
#include <string_view>
#include <vector>

#include "jobs/listing.hpp"

namespace talvora_offline_lib::export_ {

// The longest span one cue should cover, in seconds.
inline constexpr double kCueSpanLimit = 7.0;

struct SubtitleCue {
  std::string text;           // without the speaker prefix
  std::string speaker_label;  // the segment's speaker label
  double start = 0.0;         // seconds on the media time line, before the export offset
  double end = 0.0;
  bool operator==(const SubtitleCue&) const = default;
};

// The segment's cues in time order, at least one. Never fails: unreadable words fall back to the
// even split and a segment without text gives one empty cue.
std::vector<SubtitleCue> split_subtitle_cues(const jobs::SegmentRow& row, std::string_view speaker_label);

// The line a cue shows, made safe for a subtitle file: "label: text" (or the text alone), with line
// breaks normalised to LF, blank lines dropped (a blank line ends a cue) and every "-->" turned
// into "—>" (the timing arrow would be read as a new cue's time line). VTT also escapes '&' and '<'.
std::string subtitle_cue_line(const SubtitleCue& cue, bool include_speaker_names, bool vtt);

}  // namespace talvora_offline_lib::export_
