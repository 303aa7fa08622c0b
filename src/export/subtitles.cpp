// The SRT and VTT writers and the cue splitting behind them.
#include "export/subtitles.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "export/time_forms.hpp"
#include "export/writers.hpp"
#include "pipeline/stt/transcript.hpp"
#include "transcript/word.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::export_ {
namespace {

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = util::text::first_code_point(text.substr(i));
    const std::size_t len = std::max<std::size_t>(1, d.len);
    if (util::text::is_white_space(d.cp)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Cues from the word timings: a group grows while its last word ends within the span limit of the
// group's start. Groups whose words are all blank give no cue.
std::vector<SubtitleCue> cues_from_words(const jobs::SegmentRow& row, std::string_view label,
                                         const std::vector<transcript::Word>& words) {
  std::vector<SubtitleCue> cues;
  double group_start = std::max(words.front().start, row.start_seconds);
  std::size_t first = 0;
  auto close = [&](std::size_t end_index, double end_seconds) {
    std::string text;
    for (std::size_t i = first; i < end_index; ++i) pipeline::stt::append_with_space(text, util::text::trim(words[i].word));
    if (!text.empty()) cues.push_back({std::move(text), std::string(label), group_start, end_seconds});
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].end - group_start <= kCueSpanLimit) continue;
    close(i, words[i - 1].end);
    group_start = words[i].start;
    first = i;
  }
  close(words.size(), std::min(words.back().end, row.end_seconds));
  return cues;
}

// Cues of equal duration holding equal numbers of the text's words; the last slices may stay empty.
std::vector<SubtitleCue> even_split(const jobs::SegmentRow& row, std::string_view label, double duration) {
  const auto pieces = split_white_space(row.text);
  if (pieces.empty()) return {{std::string(), std::string(label), row.start_seconds, row.end_seconds}};
  const double count = std::max(1.0, std::ceil(duration / kCueSpanLimit));
  const double slice = duration / count;
  // At least one word a cue, so an endless segment (an infinite end time) still ends the loop.
  const auto per_cue =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(static_cast<double>(pieces.size()) / count)));
  std::vector<SubtitleCue> cues;
  for (std::size_t k = 0; k * per_cue < pieces.size(); ++k) {
    const std::size_t end = std::min((k + 1) * per_cue, pieces.size());
    std::string text;
    for (std::size_t i = k * per_cue; i < end; ++i) {
      if (!text.empty()) text += ' ';
      text += pieces[i];
    }
    const double kd = static_cast<double>(k);
    const double cue_end = kd == count - 1.0 ? row.end_seconds : row.start_seconds + slice * (kd + 1.0);
    cues.push_back({std::move(text), std::string(label), row.start_seconds + slice * kd, cue_end});
  }
  return cues;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

template <typename TimeForm>
std::string subtitle_file(const PreparedExport& p, bool vtt, TimeForm time) {
  std::string out = vtt ? "WEBVTT\n\n" : "";
  std::size_t number = 0;
  for (const auto& row : p.rows) {
    for (const auto& cue : split_subtitle_cues(row, speaker_label(p.speakers, row.speaker_key))) {
      if (!vtt) {
        out += std::to_string(++number);
        out += '\n';
      }
      out += time(cue.start, p.options.offset_seconds);
      out += " --> ";
      out += time(cue.end, p.options.offset_seconds);
      out += '\n';
      out += subtitle_cue_line(cue, p.options.include_speaker_names, vtt);
      out += "\n\n";
    }
  }
  return out;
}

}  // namespace

std::vector<SubtitleCue> split_subtitle_cues(const jobs::SegmentRow& row, std::string_view speaker_label) {
  const double span = row.end_seconds - row.start_seconds;
  const double duration = span > 0.0 ? span : 0.0;  // negative and NaN count as 0
  if (duration <= kCueSpanLimit) {
    return {{std::string(util::text::trim(row.text)), std::string(speaker_label), row.start_seconds,
             row.end_seconds}};
  }
  if (!row.words_json.empty()) {
    const auto words = transcript::parse_word_array(row.words_json);
    if (!words.empty()) {
      auto cues = cues_from_words(row, speaker_label, words);
      if (!cues.empty()) return cues;
    }
  }
  return even_split(row, speaker_label, duration);
}

std::string subtitle_cue_line(const SubtitleCue& cue, bool include_speaker_names, bool vtt) {
  std::string raw;
  if (include_speaker_names && !cue.speaker_label.empty()) {
    raw = cue.speaker_label;
    raw += ": ";
  }
  raw += cue.text;

  // One line per line of the text; lines holding only white space would end the cue early.
  std::string line;
  std::size_t i = 0;
  while (i <= raw.size()) {
    std::size_t end = raw.find_first_of("\r\n", i);
    if (end == std::string::npos) end = raw.size();
    const std::string_view piece = std::string_view(raw).substr(i, end - i);
    if (!util::text::trim(piece).empty()) {
      if (!line.empty()) line += '\n';
      line += piece;
    }
    if (end + 1 < raw.size() && raw[end] == '\r' && raw[end + 1] == '\n') ++end;
    i = end + 1;
  }

  // "-->" is the timing arrow in both formats; an em dash keeps the look without the meaning, and
  // cannot form a new arrow with the dashes around it.
  replace_all(line, "-->", "\u2014>");
  if (vtt) {
    replace_all(line, "&", "&amp;");
    replace_all(line, "<", "&lt;");
  }
  return line;
}

std::string srt_bytes(const PreparedExport& prepared) { return subtitle_file(prepared, false, time_hours_comma); }

std::string vtt_bytes(const PreparedExport& prepared) { return subtitle_file(prepared, true, time_hours_point); }

}  // namespace talvora_offline_lib::export_
