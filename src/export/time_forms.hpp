#pragma once
// Time labels and speaker labels shared by every export writer.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "export/export_options.hpp"
#include "jobs/job.hpp"
#include "jobs/listing.hpp"

namespace talvora_offline_lib::export_ {

// "M:SS" without a frame clock, else "HH:MM:SS:FF" (';' before the frames at drop-frame rates).
std::string format_timecode(double seconds, const std::optional<TimecodeSettings>& timecode);
// "[start]" or "[start - end]" with the options' offset and clock.
std::string timecode_label(const ExportOptions& options, double start_seconds, double end_seconds);
// The options completed from the job's timecode columns.
ExportOptions apply_job_timecode(ExportOptions options, const jobs::Job& job);

// The fixed time forms (offset added first; negative or NaN counts as 0).
std::string time_minutes(double seconds, double offset);       // text: "MM:SS" (minutes unwrapped)
std::string time_hours_comma(double seconds, double offset);   // SRT: "HH:MM:SS,mmm"
std::string time_hours_point(double seconds, double offset);   // VTT, CSV: "HH:MM:SS.mmm"
std::string time_hours_whole(double seconds, double offset);   // NVivo CSV: "HH:MM:SS"
std::string time_tenths(double seconds, double offset);        // MAXQDA: "#HH:MM:SS-d#"

// The display name of the speaker-list entry with the segment's key (even when empty), else the key.
std::string speaker_label(std::span<const jobs::SpeakerRow> speakers, std::string_view speaker_key);

}  // namespace talvora_offline_lib::export_
