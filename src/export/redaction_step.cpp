/*
 * Cuts ranges out of a segment's text and word list and puts markers in their place, and finds the
 * texts that confirmed redactions hide so that they can be hidden elsewhere too. For a segment,
 * cuts are first moved to character boundaries, sorted and merged, and the same merged list then
 * drives both the text and the words, so the two stay in agreement. For other texts,
 * confirmed_hidden_texts collects each hidden string with its marker, and hide_texts searches for
 * those strings. Cut offsets count UTF-16 units, except inside hide_texts, where they are bytes.
 */
#include "export/redaction_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "export/writers.hpp"
#include "pii/code_splice.hpp"
#include "transcript/word.hpp"
#include "util/file_name.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::export_ {
namespace {

// The cuts on character boundaries of the text, by start, those that overlap or touch made one.
std::vector<TextCut> placed_cuts(std::string_view text, std::vector<TextCut> cuts) {
  std::vector<TextCut> placed;
  for (auto& cut : cuts) {
    // A range that hides nothing in this text yields no value and is dropped, so the remaining
    // steps see only usable cuts.
    const auto range = pii::spliced_range(text, cut.start, cut.end);
    if (!range) continue;
    placed.push_back({range->start, range->end, std::move(cut.marker)});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const TextCut& a, const TextCut& b) { return a.start < b.start; });
  std::vector<TextCut> merged;
  for (auto& cut : placed) {
    // Cuts at 0 to 4 and 4 to 9 become one cut from 0 to 9 with the first one's marker. Afterwards
    // the cuts are sorted and disjoint, which the single forward pass in cut_words and the
    // back-to-front splicing in cut_segment rely on.
    if (!merged.empty() && cut.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, cut.end);
      continue;
    }
    merged.push_back(std::move(cut));
  }
  return merged;
}

// Both ranges are half-open: a cut from 5 to 9 does not touch a word from 9 to 12.
bool overlaps(const pii::WordSpan& span, const TextCut& cut) { return span.start < cut.end && span.end > cut.start; }

// The word list with each cut's words replaced by one marker word, in the order of the text.
std::vector<transcript::Word> cut_words(const jobs::SegmentRow& row, std::string_view text,
                                        const std::vector<transcript::Word>& words, const std::vector<TextCut>& cuts) {
  const std::vector<pii::LocatedWord> located = pii::locate_words_in_text(text, words);

  // Per cut, the time of the words it replaces.
  struct Span {
    bool any = false;
    double start = 0.0;
    double end = 0.0;
  };
  // Collected in a pass of its own, because a marker is put out at the first word its cut hides,
  // when the end of the last hidden word must already be known. Words at 1.0 to 1.4 and 1.5 to 2.0
  // under one cut give a marker from 1.0 to 2.0.
  std::vector<Span> times(cuts.size());
  for (const auto& l : located) {
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      if (!overlaps(l.span, cuts[k])) continue;
      const transcript::Word& w = words[l.index];
      Span& t = times[k];
      t.start = t.any ? std::min(t.start, w.start) : w.start;
      t.end = t.any ? std::max(t.end, w.end) : w.end;
      t.any = true;
    }
  }

  std::vector<transcript::Word> out;
  // A cut over several words meets each of them in the loop below; this flag keeps it to one
  // marker.
  std::vector<bool> emitted(cuts.size(), false);
  std::optional<double> last_end;  // end of the last word put out
  const auto emit_marker = [&](std::size_t k, double next_start) {
    emitted[k] = true;
    double start = times[k].start;
    double end = times[k].end;
    if (!times[k].any) {
      // A cut over no word stands between the words around it.
      start = last_end.value_or(row.start_seconds);
      end = std::max(start, next_start);
    }
    out.push_back({cuts[k].marker, start, end, std::nullopt});
    last_end = end;
  };
  std::size_t next_cut = 0;  // the first cut not yet passed
  for (const auto& l : located) {
    const transcript::Word& w = words[l.index];
    // Cuts wholly before this word that replaced no word.
    while (next_cut < cuts.size() && cuts[next_cut].end <= l.span.start) {
      if (!emitted[next_cut]) emit_marker(next_cut, w.start);
      ++next_cut;
    }
    bool hidden = false;
    // Looks ahead from next_cut without moving it, since a cut may reach into the following words
    // as well. A word under two separate cuts gives two markers, and a word touched even in part
    // is dropped whole.
    for (std::size_t k = next_cut; k < cuts.size() && cuts[k].start < l.span.end; ++k) {
      if (!overlaps(l.span, cuts[k])) continue;
      hidden = true;
      if (!emitted[k]) emit_marker(k, w.start);
    }
    if (hidden) continue;
    out.push_back(w);
    last_end = w.end;
  }
  // Cuts behind the last located word. With no located word at all, the first marker runs from the
  // segment's start to its end.
  for (; next_cut < cuts.size(); ++next_cut) {
    if (!emitted[next_cut]) emit_marker(next_cut, row.end_seconds);
  }
  return out;
}

// The bytes of `text` from the UTF-16 offset `start` up to `end`, both moved to character
// boundaries as cut_segment moves them; empty when the range hides nothing there.
std::string_view units_slice(std::string_view text, std::int64_t start, std::int64_t end) {
  const auto range = pii::spliced_range(text, start, end);
  if (!range) return {};
  std::size_t from = 0;
  std::size_t to = 0;
  std::int64_t units = 0;
  // The loop also runs once at pos == text.size(), so that a range ending with the text finds its
  // end. In "a", U+1F600, "b" the units 1 to 3 are the bytes 1 to 5, because a code point above
  // U+FFFF counts as two units and takes four bytes.
  for (std::size_t pos = 0; pos <= text.size();) {
    if (units == range->start) from = pos;
    if (units == range->end) {
      to = pos;
      break;
    }
    if (pos == text.size()) break;
    const auto d = util::text::first_code_point(text.substr(pos));
    units += d.cp > 0xFFFF ? 2 : 1;
    pos += std::max<std::size_t>(1, d.len);
  }
  return to > from ? text.substr(from, to - from) : std::string_view{};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<TextEdit> cut_segment(jobs::SegmentRow& row, std::vector<TextCut> cuts) {
  const std::vector<TextCut> placed = placed_cuts(row.text, std::move(cuts));
  // Nothing left to cut leaves both the text and the stored word list untouched.
  if (placed.empty()) return {};

  std::vector<TextEdit> edits;
  std::string text = row.text;
  // From the last cut to the first, so the offsets of the cuts still to come stay valid. Each edit
  // therefore holds offsets of the original text together with the marker's length in UTF-16
  // units.
  for (auto cut = placed.rbegin(); cut != placed.rend(); ++cut) {
    edits.push_back({cut->start, cut->end, util::utf16_length(cut->marker)});
    text = pii::splice_utf16_range(text, cut->start, cut->end, cut->marker);
  }

  if (!row.words_json.empty()) {
    const std::vector<transcript::Word> words = transcript::parse_word_array(row.words_json);
    if (!words.empty()) {
      // Needs the text before the cuts, as the words are located in it and the cuts are measured
      // on it; row.text is replaced only after this.
      const auto rewritten = cut_words(row, row.text, words, placed);
      // If the new list cannot be serialised the field is emptied, since the old list still holds
      // the words that were cut.
      row.words_json = transcript::serialize_word_array(rewritten).value_or(std::string{});
    }
  }
  row.text = std::move(text);
  return edits;
}

bool redaction_in_step(const db::RedactionRow& redaction, std::string_view segment_text) {
  return db::redaction_lines_up(redaction, segment_text);
}

Result<std::vector<HiddenText>> confirmed_hidden_texts(db::Conn& conn, std::string_view job_id,
                                                       std::string_view job_name) {
  const auto redactions = TRY(db::list_redactions(conn, job_id));
  // Without a confirmed redaction the segments are not loaded at all.
  if (std::none_of(redactions.begin(), redactions.end(), [](const auto& r) { return r.user_confirmed; })) return {};
  const auto segments = TRY(jobs::list_segments(conn, job_id));
  std::vector<HiddenText> out;
  for (const auto& r : redactions) {
    if (!r.user_confirmed) continue;
    const auto segment = std::find_if(segments.begin(), segments.end(), [&](const auto& s) { return s.id == r.segment_id; });
    if (segment == segments.end()) continue;
    // Offsets that no longer fit the text would pick out the wrong characters, so one such
    // redaction fails the whole call instead of being skipped.
    if (!redaction_in_step(r, segment->text)) {
      return err(fmt::format(fmt::runtime(kRedactionsOutOfStep), job_name));
    }
    if (auto hidden = hidden_text(r, segment->text)) out.push_back(std::move(*hidden));
  }
  return out;
}

std::optional<HiddenText> hidden_text(const db::RedactionRow& redaction, std::string_view segment_text) {
  // Trimmed, so that a space caught at the edge of the redaction does not keep the text from being
  // found elsewhere.
  const std::string_view hidden = util::text::trim(units_slice(segment_text, redaction.start_char, redaction.end_char));
  if (hidden.empty()) return std::nullopt;
  return HiddenText{std::string(hidden), redaction_marker(redaction)};
}

// Finds the matches in a folded copy and cuts them out of the original, which works only because
// folding keeps each byte position. Case is ignored for ASCII letters only.
std::string hide_texts(std::string_view text, std::span<const HiddenText> hidden, bool whole_words) {
  const auto folded = [&](std::string_view s) {
    std::string out = whole_words ? util::file_name_words(s) : std::string(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  };
  const std::string lower = folded(text);
  // With whole words asked for, a match that continues in a letter or digit on either side is
  // passed over: "Berg" is not hidden inside "Bergmann".
  const auto runs_on = [&](std::size_t start, std::size_t end) {
    if (!whole_words) return false;
    const bool before = start > 0 && util::text::is_alphanumeric(util::text::last_code_point(text.substr(0, start)));
    const bool after = end < text.size() && util::text::is_alphanumeric(util::text::first_code_point(text.substr(end)).cp);
    return before || after;
  };
  std::vector<TextCut> found;  // byte offsets here
  for (const HiddenText& h : hidden) {
    const std::string needle = folded(h.text);
    if (needle.empty()) continue;
    // The search resumes one byte after the start of each match, so overlapping matches are found
    // too: "ana" in "banana" gives 1 to 4 and 3 to 6.
    for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
      if (runs_on(at, at + needle.size())) continue;
      found.push_back({static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + needle.size()), h.marker});
    }
  }
  // Stable, so among matches with the same start the one from the earlier entry of `hidden` comes
  // first and its marker is used.
  std::stable_sort(found.begin(), found.end(), [](const TextCut& a, const TextCut& b) { return a.start < b.start; });
  std::string out;
  std::int64_t pos = 0;
  for (std::size_t i = 0; i < found.size();) {
    // Matches that overlap or touch become one range under the first marker; the two in "banana"
    // join to 1 to 6, leaving "b" and one marker.
    std::int64_t end = found[i].end;
    std::size_t j = i + 1;
    while (j < found.size() && found[j].start <= end) end = std::max(end, found[j++].end);
    out.append(text.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(found[i].start - pos)));
    out += found[i].marker;
    pos = end;
    i = j;
  }
  out.append(text.substr(static_cast<std::size_t>(pos)));
  return out;
}

std::string redaction_marker(const db::RedactionRow& redaction) {
  return fmt::format("[REDACTED {}]", redaction.entity_type);
}

}  // namespace talvora_offline_lib::export_
