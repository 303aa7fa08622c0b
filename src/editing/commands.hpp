#pragma once
// The transcript editor's front-end commands: segment edits, highlights, word reviews, speakers,
// paragraph styles, timecode settings and playback media. Each area registers its own commands.
namespace talvora_offline_lib::app {
class CommandTable;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::editing {

void register_commands(app::CommandTable& table);

// update_segment, split_segment, merge_segments, delete_across_segments (segment_commands.cpp).
void register_segment_commands(app::CommandTable& table);
// Highlights, word reviews, speaker edits and timecode settings (annotation_commands.cpp).
void register_annotation_commands(app::CommandTable& table);
// Paragraph styles, reflow, playback_source and waveform_peaks (paragraph_commands.cpp).
void register_paragraph_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::editing
