// The plain-text body shared by the clipboard copy and the txt export: one block per segment,
// "[MM:SS] Name: text" (or "[MM:SS - MM:SS]"), blocks separated by one empty line.
#include "export/time_forms.hpp"
#include "export/writers.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::export_ {

std::string format_text_lines(std::span<const jobs::SegmentRow> rows, std::span<const jobs::SpeakerRow> speakers,
                              const ExportOptions& options) {
  std::string out;
  for (const auto& row : rows) {
    out += '[';
    out += time_minutes(row.start_seconds, options.offset_seconds);
    if (options.include_end_timecode) {
      out += " - ";
      out += time_minutes(row.end_seconds, options.offset_seconds);
    }
    out += "] ";
    if (options.include_speaker_names) {
      out += speaker_label(speakers, row.speaker_key);
      out += ": ";
    }
    out += util::text::trim(row.text);
    out += "\n\n";
  }
  if (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace talvora_offline_lib::export_
