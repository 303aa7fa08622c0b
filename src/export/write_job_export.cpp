// The writer entry: the preparation every format shares, the dispatch on the format, and the
// formats that are plain text or JSON.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "export/privacy.hpp"
#include "export/redaction_step.hpp"
#include "export/time_forms.hpp"
#include "export/code_table.hpp"
#include "export/writers.hpp"
#include "transcript/word.hpp"
#include "util/char_range.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::export_ {
namespace {

// Where a range of the text lands after one replacement: untouched before it, shifted after it,
// and stretched over the replacement where it overlapped the replaced part.
util::CharRange move_through(util::CharRange h, const TextEdit& e) {
  // With [4, 9) replaced by 3 units, delta is -2: [10, 12) moves to [8, 10), [2, 6) stretches to
  // [2, 7), and [5, 7), wholly inside, becomes the whole marker [4, 7).
  const std::int64_t delta = e.length - (e.end - e.start);
  if (h.end <= e.start) return h;
  if (h.start >= e.end) return {h.start + delta, h.end + delta};
  const std::int64_t start = h.start < e.start ? h.start : e.start;
  const std::int64_t end = h.end > e.end ? h.end + delta : e.start + e.length;
  return {start, std::max(start, end)};
}

std::string speaker_of(const PreparedExport& p, const jobs::SegmentRow& row) {
  return speaker_label(p.speakers, row.speaker_key);
}

// Reads a word array in exactly the form serialize_word_array writes it: no white space, the four
// keys in their order, words without escapes. Gives false for anything else, which then goes
// through the general reader. Numbers become the same doubles the general reader makes (integers
// read as integers first, so "-0" is 0).
class CompactWords {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit CompactWords(std::string_view text) : t_(text) {}

  // On false, `words` may hold entries already read and a half-filled last one, because each word
  // is appended before its fields are checked. The caller must discard them.
  bool read(std::vector<transcript::Word>& words) {
    if (!literal("[")) return false;
    // The closing bracket must be the last byte; anything after it, even white space, sends the
    // array to the general reader.
    if (literal("]")) return i_ == t_.size();
    for (;;) {
      transcript::Word& w = words.emplace_back();
      if (!literal("{\"word\":") || !string(w.word) || !literal(",\"start\":") || !number(w.start) ||
          !literal(",\"end\":") || !number(w.end) || !literal(",\"confidence\":")) {
        return false;
      }
      if (!literal("null")) {
        double confidence = 0;
        if (!number(confidence)) return false;
        w.confidence = confidence;
      }
      if (!literal("}")) return false;
      if (literal("]")) return i_ == t_.size();
      if (!literal(",")) return false;
    }
  }

 private:
  // Moves on only after a full match, so i_ never passes the end of the text and substr cannot
  // throw. A failed match leaves the position alone, which lets callers try one literal after
  // another.
  bool literal(std::string_view s) {
    if (t_.substr(i_, s.size()) != s) return false;
    i_ += s.size();
    return true;
  }

  bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }

  bool string(std::string& out) {
    if (!literal("\"")) return false;
    std::size_t end = i_;
    for (; end < t_.size() && t_[end] != '"'; ++end) {
      const auto c = static_cast<unsigned char>(t_[end]);
      // A backslash would need decoding and a raw control character is not valid JSON, so both are
      // left to the general reader. This also means the first quote found really ends the word.
      if (c == '\\' || c < 0x20) return false;
    }
    if (end == t_.size()) return false;
    const std::string_view text = t_.substr(i_, end - i_);
    if (util::utf8_error_offset(text) != std::string_view::npos) return false;
    out.assign(text);
    i_ = end + 1;
    return true;
  }

  // Checks the JSON number grammar by hand before converting, because from_chars accepts forms
  // that JSON forbids, such as leading zeros: "01" stops here, while "0", "0.5" and "1e-3" pass.
  bool number(double& out) {
    const std::size_t start = i_;
    const bool negative = literal("-");
    if (literal("0")) {
      if (digit()) return false;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return false;
    }
    bool integral = true;
    if (literal(".")) {
      integral = false;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (literal("e") || literal("E")) {
      integral = false;
      if (!literal("+")) literal("-");
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + i_;
    // Integers go through a 64-bit type first, which turns "-0" into plain 0. One too large for 64
    // bits fails that conversion and falls through to the double conversion below.
    if (integral) {
      if (negative) {
        std::int64_t n = 0;
        const auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) {
          out = static_cast<double>(n);
          return true;
        }
      } else {
        std::uint64_t n = 0;
        const auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) {
          out = static_cast<double>(n);
          return true;
        }
      }
    }
    // A value beyond the double range, such as 1e999, is refused here. The pointer check makes
    // sure that the whole number was consumed.
    const auto r = std::from_chars(first, last, out);
    return r.ec == std::errc() && r.ptr == last && std::isfinite(out);
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

std::int64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::vector<transcript::Word> export_word_array(std::string_view words_json) {
  std::vector<transcript::Word> words;
  // A failed quick read drops its partial list, and the general reader starts again from the first
  // byte.
  if (CompactWords(words_json).read(words)) return words;
  return transcript::parse_word_array(words_json);
}

// Works on copies, in a fixed order: redactions are cut first, while their offsets still fit the
// stored text, then privacy changes the result, and last the highlights are carried through both
// sets of edits. Swapping the first two would leave redaction offsets pointing into changed text.
Result<PreparedRows> prepare_export_rows(const ExportInput& input, const ExportPii& pii, const ExportOptions& options) {
  PreparedRows out;
  out.rows = input.segments;

  // Groups the confirmed rows by segment as pointers into input.redactions, which must stay
  // unchanged while the map is in use. Unconfirmed rows hide nothing.
  std::unordered_map<std::int64_t, std::vector<const RedactionRow*>> confirmed;
  for (const auto& r : input.redactions) {
    if (r.user_confirmed) confirmed[r.segment_id].push_back(&r);
  }
  // Every confirmed redaction is placed, or the export is refused: none is ever left out.
  SegmentEdits edits(out.rows.size());
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    const auto group = confirmed.find(out.rows[i].id);
    if (group == confirmed.end()) continue;
    std::vector<TextCut> cuts;
    for (const RedactionRow* r : group->second) {
      // Tested against the text before any cut in this segment; one failure refuses the whole
      // export, not just the segment.
      if (!redaction_in_step(*r, out.rows[i].text)) {
        return err(fmt::format(fmt::runtime(kRedactionsOutOfStep), input.job_name));
      }
      cuts.push_back({r->start_char, r->end_char, redaction_marker(*r)});
      // Must be read before cut_segment runs, since afterwards the text holds the marker instead.
      // The list later cleans speaker names here and the title in job_export_bytes.
      if (auto hidden = hidden_text(*r, out.rows[i].text)) out.hidden.push_back(std::move(*hidden));
    }
    // All cuts of a segment go in together: made one at a time, the first would shift the text
    // under the stored offsets of the others.
    edits[i] = cut_segment(out.rows[i], std::move(cuts));
  }

  SegmentEdits privacy_edits;
  apply_privacy_to_segments(out.rows, pii, options.privacy, privacy_edits);
  out.speakers = apply_privacy_to_speakers(input.speakers, pii.entities, options.privacy);
  // Runs after the loop above has gone through all rows, so a text hidden in one segment is also
  // hidden in a speaker's name.
  for (auto& speaker : out.speakers) speaker.display_name = hide_texts(speaker.display_name, out.hidden, true);

  // Highlights address the stored texts; carry them onto the prepared ones.
  std::unordered_map<std::int64_t, std::size_t> index_of;
  // emplace keeps the first row if an id occurs twice.
  for (std::size_t i = 0; i < out.rows.size(); ++i) index_of.emplace(out.rows[i].id, i);
  out.highlights = input.highlights;
  for (auto& h : out.highlights) {
    const auto found = index_of.find(h.segment_id);
    // A highlight whose segment is not among the rows keeps its stored range.
    if (found == index_of.end()) continue;
    const std::size_t i = found->second;
    util::CharRange r{h.start_char, h.end_char};
    // Replays the edits in the order they were made, from the end of the text backwards, so each
    // edit's offsets still fit. With [20, 25) and then [4, 9) each becoming 3 units, [30, 32)
    // moves to [28, 30) and then to [26, 28).
    for (const auto& e : edits[i]) r = move_through(r, e);
    // The privacy edits may cover fewer rows than there are; a row beyond them has nothing more to
    // apply.
    if (i < privacy_edits.size()) {
      for (const auto& e : privacy_edits[i]) r = move_through(r, e);
    }
    // The limit is the length of the final text in UTF-16 units, the unit of the offsets; the byte
    // size would be too large for non-ASCII text.
    r = util::clamp_range(r, util::utf16_length(out.rows[i].text));
    h.start_char = r.start;
    h.end_char = r.end;
  }
  return out;
}

// The header and the rows test the same two options, so a change to one must be made in the other
// or the columns no longer line up. With both off the columns are #, start and text.
std::string csv_bytes(const PreparedExport& p) {
  const ExportOptions& o = p.options;
  std::string out = "#";
  if (o.include_speaker_names) out += ",speaker";
  out += ",start";
  if (o.include_end_timecode) out += ",end";
  out += ",text\n";
  std::size_t number = 0;
  for (const auto& row : p.rows) {
    out += std::to_string(++number);
    if (o.include_speaker_names) out += "," + csv_field(speaker_of(p, row));
    // The form with a point is needed here: it holds no comma, so it can go in without csv_field.
    out += "," + time_hours_point(row.start_seconds, o.offset_seconds);
    if (o.include_end_timecode) out += "," + time_hours_point(row.end_seconds, o.offset_seconds);
    out += "," + csv_field(util::text::trim(row.text));
    out += '\n';
  }
  return out;
}

// The three columns are fixed: the options for speaker names and end times are not consulted, only
// the offset. Fractions of a second are cut, so 59.9 s prints as 00:00:59.
std::string nvivo_csv_bytes(const PreparedExport& p) {
  std::string out = "Timestamp,Speaker,Content\n";
  for (const auto& row : p.rows) {
    out += time_hours_whole(row.start_seconds, p.options.offset_seconds);
    out += "," + csv_field(speaker_of(p, row));
    out += "," + csv_field(util::text::trim(row.text));
    out += '\n';
  }
  return out;
}

// Takes the export time as an argument, so equal input gives equal bytes. Unlike the CSV forms it
// writes the times without the export offset and the text untrimmed.
Result<std::string> json_export_bytes(const PreparedExport& p, std::int64_t exported_at_ms) {
  json::Writer w(json::Writer::Style::pretty);
  w.begin_object();
  w.field_str("job_id", p.job_id);
  w.field_str("job_name", p.job_name);
  w.key("exported_at_epoch_ms").integer(exported_at_ms);
  w.key("speakers").begin_array();
  for (const auto& s : p.speakers) {
    w.begin_object();
    w.field_str("speaker_key", s.speaker_key);
    w.field_str("display_name", s.display_name);
    w.field_opt_str("color", s.color);
    w.end_object();
  }
  w.end_array();
  w.key("segments").begin_array();
  for (const auto& row : p.rows) {
    w.begin_object();
    w.key("id").integer(row.id);
    w.key("position").integer(row.position);
    w.key("start_seconds").f64(row.start_seconds);
    w.key("end_seconds").f64(row.end_seconds);
    w.field_str("speaker_key", row.speaker_key);
    w.field_str("speaker_name", speaker_of(p, row));
    w.field_bool("edited", row.edited);
    w.key("edit_version").integer(row.edit_version);
    w.field_str("text", row.text);
    w.key("words").begin_array();
    // Reads the words of the prepared row, after redaction and privacy, not those of the input
    // segment.
    for (const auto& word : export_word_array(row.words_json)) {
      w.begin_object();
      w.field_str("word", word.word);
      w.key("start").f64(word.start);
      w.key("end").f64(word.end);
      w.key("confidence");
      if (word.confidence) {
        w.f64(*word.confidence);
      } else {
        w.null();
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::string out = w.take();
  out += '\n';
  return out;
}

Result<std::string> job_export_bytes(const ExportInput& input, const ExportPii& pii, const ExportOptions& options) {
  const PreparedRows prepared_rows = TRY(prepare_export_rows(input, pii, options));
  // The title needs the hidden texts, so the rows must be prepared first. Writers get this cleaned
  // title as job_name, not the stored name.
  const std::string title = hide_texts(apply_privacy_to_title(input.job_name, pii, options.privacy), prepared_rows.hidden, true);
  const PreparedExport prepared{
      .job_id = input.job_id,
      .job_name = title,
      .rows = prepared_rows.rows,
      .speakers = prepared_rows.speakers,
      .highlights = prepared_rows.highlights,
      .options = options,
  };
  // No default label, so compilers that check enum switches can point out a format added without a
  // case. The error after the switch answers a value outside the enum.
  switch (input.format) {
    case ExportFormat::txt:
      return format_text_lines(prepared.rows, prepared.speakers, options);
    case ExportFormat::srt:
      return srt_bytes(prepared);
    case ExportFormat::vtt:
      return vtt_bytes(prepared);
    case ExportFormat::docx:
      return TRY_CTX(docx_bytes(prepared), "pack docx {}", input.path.string());
    case ExportFormat::maxqda_docx:
      return TRY_CTX(maxqda_docx_bytes(prepared), "pack maxqda docx {}", input.path.string());
    case ExportFormat::csv:
      return csv_bytes(prepared);
    case ExportFormat::nvivo_csv:
      return nvivo_csv_bytes(prepared);
    case ExportFormat::json:
      return json_export_bytes(prepared, now_epoch_ms());
    case ExportFormat::pdf:
      return pdf_bytes(prepared);
  }
  return err(fmt::format("unknown export format {}", static_cast<int>(input.format)));
}

// Builds all bytes in memory before the path is used, so a refused redaction or a failed writer
// leaves no partial file. Callers should use the path returned by write_export_file, not
// input.path.
Result<std::filesystem::path> write_job_export(const ExportInput& input, const ExportPii& pii,
                                               const ExportOptions& options) {
  const std::string bytes = TRY(job_export_bytes(input, pii, options));
  return write_export_file(input.path, bytes, util::TakenName::next_free);
}

}  // namespace talvora_offline_lib::export_
