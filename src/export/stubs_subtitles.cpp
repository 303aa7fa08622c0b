#include "export/writers.hpp"

namespace talvora_offline_lib::export_ {

// Placeholders until the text, SRT and VTT writers land (this file is then removed).
std::string format_text_lines(std::span<const jobs::SegmentRow>, std::span<const jobs::SpeakerRow>,
                              const ExportOptions&) {
  return {};
}
std::string srt_bytes(const PreparedExport&) { return {}; }
std::string vtt_bytes(const PreparedExport&) { return {}; }

}  // namespace talvora_offline_lib::export_
