// The Word documents of the export: the reading layout (title, coloured speakers, time labels,
// highlights) and the one-line-per-segment layout for import into qualitative-analysis tools.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "export/docx_writer.hpp"
#include "export/ooxml.hpp"
#include "export/speaker_colors.hpp"
#include "export/time_forms.hpp"
#include "export/writers.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::export_ {
namespace {

constexpr int kTitleSize = 36;      // 18 pt
constexpr int kTimeLabelSize = 18;  // 9 pt

// The byte position in `text` at which at least `units` UTF-16 code units have been passed: 0 for
// a count of 0 or less, the end for a count past it, else the next character boundary.
std::size_t byte_at_utf16(std::string_view text, std::int64_t units) {
  if (units <= 0) return 0;
  std::int64_t passed = 0;
  std::size_t i = 0;
  // A count that ends inside a surrogate pair moves past the whole character: for "a", a 4-byte
  // character and "b", 2 units give byte 5.
  while (i < text.size() && passed < units) {
    const util::text::Decoded d = util::text::first_code_point(text.substr(i));
    passed += d.cp > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return i;
}

}  // namespace

// Maps a stored highlight colour to a highlighter name for the document; a colour not listed here
// becomes yellow.
std::string_view highlighter_color(std::string_view color) {
  if (color == "#fef08a") return "yellow";
  if (color == "#bbf7d0") return "green";
  if (color == "#bae6fd") return "cyan";
  if (color == "#fecdd3") return "magenta";
  if (color == "#ddd6fe") return "blue";
  return "yellow";
}

// Cuts the trimmed text into runs that together cover it once, in order. The highlights count
// UTF-16 units in the untrimmed text. The plain and marked runs are cut from `stored_text` without
// copying, so it must outlive them.
std::vector<TextRun> highlight_runs(std::string_view stored_text, std::span<const db::HighlightRow* const> highlights) {
  const std::string_view text = util::text::trim(stored_text);
  if (highlights.empty() || text.empty()) return {{text, {}}};
  // Trimming shifts the offsets: with two leading spaces, a highlight at 2 to 7 becomes 0 to 5 of
  // the trimmed text.
  const std::int64_t removed = util::utf16_length(stored_text.substr(0, static_cast<std::size_t>(text.data() - stored_text.data())));

  struct Span {
    std::size_t start, end;
    std::string_view color;
  };
  std::vector<Span> spans;
  spans.reserve(highlights.size());
  for (const db::HighlightRow* h : highlights) {
    const std::int64_t start = std::max<std::int64_t>(h->start_char - removed, 0);
    const std::int64_t end = std::max<std::int64_t>(h->end_char - removed, 0);
    // This highlight covers only leading whitespace that was trimmed off.
    if (end <= 0) continue;
    const std::size_t byte_start = byte_at_utf16(text, start);
    const std::size_t byte_end = byte_at_utf16(text, end);
    if (byte_start >= byte_end) continue;
    spans.push_back({byte_start, byte_end, highlighter_color(h->color)});
  }
  // Merging compares each span with the last one only, so they must be in order of start. Of two
  // with the same start, the one given first stays first and sets the colour.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });

  std::vector<Span> merged;
  for (const Span& s : spans) {
    // Overlapping spans become one in the earlier colour: yellow 0 to 5 and green 3 to 8 give
    // yellow 0 to 8. Green 5 to 8 only touches and keeps its own colour.
    if (!merged.empty() && s.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }

  std::vector<TextRun> runs;
  std::size_t cursor = 0;
  for (const Span& s : merged) {
    if (cursor < s.start) runs.push_back({text.substr(cursor, s.start - cursor), {}});
    runs.push_back({text.substr(s.start, s.end - s.start), s.color});
    cursor = s.end;
  }
  if (cursor < text.size()) runs.push_back({text.substr(cursor), {}});
  if (runs.empty()) runs.push_back({text, {}});
  return runs;
}

// Writes the title, then one paragraph per row: the speaker if wanted, the time label, a line
// break and the highlighted text. Highlights are grouped by segment id beforehand, as pointers
// into `p`.
Result<std::string> docx_bytes(const PreparedExport& p) {
  const ExportOptions& o = p.options;
  ooxml::Document doc;
  doc.begin_paragraph();
  doc.text_run(p.job_name, {.bold = true, .size_half_points = kTitleSize});
  doc.end_paragraph();

  const SpeakerColors colors(p.speakers);
  std::unordered_map<std::int64_t, std::vector<const db::HighlightRow*>> highlights_of;
  for (const auto& h : p.highlights) highlights_of[h.segment_id].push_back(&h);
  // Lets a row without highlights pass an empty list by reference, the same way as a row that has
  // some.
  static const std::vector<const db::HighlightRow*> kNone;

  for (const auto& row : p.rows) {
    doc.begin_paragraph();
    if (o.include_speaker_names) {
      const std::string label = speaker_label(p.speakers, row.speaker_key);
      doc.text_run(label, {.bold = true, .color = o.color_speakers ? colors.color_of(row.speaker_key) : ""});
      doc.tab_run();
    }
    doc.text_run(timecode_label(o, row.start_seconds, row.end_seconds),
                 {.italic = true, .size_half_points = kTimeLabelSize});
    doc.break_run();
    const auto found = highlights_of.find(row.id);
    for (const TextRun& run : highlight_runs(row.text, found == highlights_of.end() ? kNone : found->second)) {
      doc.text_run(run.text, {.highlight = run.highlight});
    }
    doc.end_paragraph();
  }
  return doc.pack();
}

// Writes each row as one unformatted paragraph of start time, speaker and trimmed text. Highlights
// and the speaker-name option have no effect here.
Result<std::string> maxqda_docx_bytes(const PreparedExport& p) {
  ooxml::Document doc;
  std::string line;
  for (const auto& row : p.rows) {
    line = time_tenths(row.start_seconds, p.options.offset_seconds);
    line += ' ';
    line += speaker_label(p.speakers, row.speaker_key);
    line += ": ";
    line += util::text::trim(row.text);
    doc.begin_paragraph();
    doc.text_run(line);
    doc.end_paragraph();
  }
  return doc.pack();
}

}  // namespace talvora_offline_lib::export_
