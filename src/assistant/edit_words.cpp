/*
 * Cuts a segment's text into numbered words, gives them times, finds a run of them again and swaps
 * it for new ones. edit_word_spans sets the numbering: split_words, split_edit_words and
 * splice_edit_words all count through it, so a change to its rules moves positions in all of them.
 * The words from split_edit_words feed splice_edit_words, whose list words_to_json turns into the
 * JSON that write_assistant_text stores beside the text. Only that last function uses the
 * database; the others work on the values passed in.
 */
#include "assistant/edit_words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "assistant/match_text.hpp"
#include "editing/highlight_shift.hpp"
#include "editing/segment_edits.hpp"
#include "util/char_range.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::assistant {
namespace {

namespace ut = util::text;

// U+FEFF does not have Unicode's White_Space property, so it is tested by itself; otherwise it
// would stick to the word beside it.
bool is_separator(char32_t c) { return c == U'\uFEFF' || ut::is_white_space(c); }

// Kana and Han ideographs of the basic plane. Hangul is left out, so Korean text is cut at its
// spaces like Latin text.
bool in_split_class(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Adds CJK punctuation and the full-width forms, which take no space beside other CJK characters
// but do not cut a running word: "本。" stays one word.
bool in_join_class(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || in_split_class(c) || (c >= 0xFF00 && c <= 0xFFEF);
}

struct Chars {
  std::u32string cps;
  std::vector<std::size_t> byte_at;  // byte offset of each character, and the length at the end
};

Chars decode(std::string_view text) {
  Chars c;
  c.cps.reserve(text.size());
  c.byte_at.reserve(text.size() + 1);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto d = ut::first_code_point(text.substr(at));
    c.cps.push_back(d.cp);
    c.byte_at.push_back(at);
    // Moves on by at least one byte even for a reported length of 0, so the loop ends.
    at += std::max<std::size_t>(d.len, 1);
  }
  // This closing entry stops the byte_at loops in split_edit_words at a word that ends with the
  // text.
  c.byte_at.push_back(text.size());
  return c;
}

// The lower-case form of one character, as text (ASCII without a round trip through ICU).
std::string lower_of(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  std::string one;
  ut::append_utf8(one, c);
  return util::to_lower(one);
}

// hay_lower is read only when fold is set and must then hold one entry per character of hay.
// Comparing character by character keeps both sides in step even where a lower-case form has
// another length, so the result is still an index into hay.
std::optional<std::size_t> find_from(const std::u32string& hay, const std::vector<std::string>& hay_lower,
                                     const std::u32string& needle, std::size_t from, bool fold) {
  if (needle.empty() || needle.size() > hay.size()) return std::nullopt;
  std::vector<std::string> needle_lower;
  if (fold)
    for (char32_t c : needle) needle_lower.push_back(lower_of(c));
  for (std::size_t p = from; p + needle.size() <= hay.size(); ++p) {
    bool ok = true;
    for (std::size_t k = 0; k < needle.size() && ok; ++k)
      ok = fold ? hay_lower[p + k] == needle_lower[k] : hay[p + k] == needle[k];
    if (ok) return p;
  }
  return std::nullopt;
}

}  // namespace

// A CJK character closes the running word and opens the next, but what follows stays with it until
// the next cut: "日本abc de" gives "日", "本abc" and "de". Spans are byte offsets in text order, and
// none is empty.
std::vector<std::pair<std::size_t, std::size_t>> edit_word_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  bool inside = false;
  std::size_t begin = 0, at = 0;
  while (at < text.size()) {
    const auto d = ut::first_code_point(text.substr(at));
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (inside) {
      if (is_separator(d.cp)) {
        spans.emplace_back(begin, at);
        inside = false;
      } else if (in_split_class(d.cp)) {
        spans.emplace_back(begin, at);
        begin = at;
      }
    } else if (!is_separator(d.cp)) {
      inside = true;
      begin = at;
    }
    at += len;
  }
  if (inside) spans.emplace_back(begin, text.size());
  return spans;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto [b, e] : edit_word_spans(text)) out.emplace_back(text.substr(b, e - b));
  return out;
}

std::string join_edit_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (w.empty()) continue;
    // Only the two characters that meet decide: "日", "本", "abc" become "日本 abc".
    if (!out.empty() && !(in_join_class(ut::last_code_point(out)) && in_join_class(ut::first_code_point(w).cp)))
      out += ' ';
    out += w;
  }
  return out;
}

// Three passes: find the stored words in the text, give each edit word the times of the matches it
// overlaps, then fill in the words left without any.
std::vector<EditWord> split_edit_words(std::string_view text, std::string_view words_json, double segment_start,
                                       double segment_end) {
  const auto spans = edit_word_spans(text);
  std::vector<EditWord> out;
  out.reserve(spans.size());
  if (spans.empty()) return out;
  const std::vector<transcript::Word> stored = transcript::parse_word_array(words_json);
  const Chars chars = decode(text);
  std::vector<std::string> lower;  // filled on the first case-insensitive search

  struct Match {
    std::size_t begin, end;
    const transcript::Word* word;
  };
  std::vector<Match> matches;
  // The search only moves forward, so a repeated word takes its next occurrence and the matches
  // come out sorted and without overlap, which the next pass relies on. A stored word that is not
  // found leaves the cursor where it was.
  std::size_t cursor = 0;
  for (const auto& w : stored) {
    const std::string_view trimmed = ut::trim(w.word);
    if (trimmed.empty()) continue;
    auto search = [&](std::string_view what) -> std::optional<std::pair<std::size_t, std::size_t>> {
      const std::u32string needle = decode(what).cps;
      // An exact match further on wins over a nearer one that differs only in case.
      if (auto p = find_from(chars.cps, lower, needle, cursor, false)) return std::pair{*p, needle.size()};
      if (lower.empty()) {
        lower.reserve(chars.cps.size());
        for (char32_t c : chars.cps) lower.push_back(lower_of(c));
      }
      if (auto p = find_from(chars.cps, lower, needle, cursor, true)) return std::pair{*p, needle.size()};
      return std::nullopt;
    };
    auto found = search(trimmed);
    if (!found) {
      // A stored "hello," still finds its place when the text now has "hello" without the comma.
      const std::string_view shorter = ut::trim_back(trimmed, ".,!?;:");
      if (shorter.size() != trimmed.size() && !shorter.empty()) found = search(shorter);
    }
    if (!found) continue;
    matches.push_back({found->first, found->first + found->second, &w});
    cursor = found->first + found->second;
  }

  // Character range of each word, from its byte range.
  std::size_t ci = 0;
  // A match that ends before one word cannot touch a later one, so this index never moves back. A
  // match reaching further is kept: one stored "日本" gives its times to both "日" and "本".
  std::size_t first_match = 0;
  std::vector<bool> timed(spans.size(), false);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [b, e] = spans[i];
    while (chars.byte_at[ci] < b) ++ci;
    const std::size_t cb = ci;
    std::size_t ce = ci;
    while (chars.byte_at[ce] < e) ++ce;
    EditWord ew;
    ew.text = std::string(text.substr(b, e - b));
    ew.byte_start = b;
    ew.byte_end = e;
    while (first_match < matches.size() && matches[first_match].end <= cb) ++first_match;
    bool any = false;
    for (std::size_t m = first_match; m < matches.size() && matches[m].begin < ce; ++m) {
      const auto& sw = *matches[m].word;
      if (!(matches[m].end > cb)) continue;
      if (!any) {
        ew.start = sw.start;
        ew.end = sw.end;
      } else {
        // Several stored words in one edit word span it together: 1.0 to 1.2 and 1.2 to 1.5 give
        // 1.0 to 1.5.
        ew.start = std::min(ew.start, sw.start);
        ew.end = std::max(ew.end, sw.end);
      }
      any = true;
      // The lowest confidence counts, 0.6 out of 0.9 and 0.6; stored words without one are passed
      // over.
      if (sw.confidence) ew.confidence = ew.confidence ? std::min(*ew.confidence, *sw.confidence) : *sw.confidence;
    }
    timed[i] = any;
    out.push_back(std::move(ew));
  }

  // Untimed words take the time between their timed neighbours.
  std::vector<double> next_start(spans.size() + 1, segment_end);
  // Filled from the back: the start of the first timed word at or after i, or segment_end when
  // none follows.
  for (std::size_t i = spans.size(); i-- > 0;) next_start[i] = timed[i] ? out[i].start : next_start[i + 1];
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (timed[i]) continue;
    // The first untimed word takes the whole gap: between words ending at 1.0 and starting at 2.0,
    // two untimed ones get 1.0 to 2.0 and 2.0 to 2.0. The max below keeps an end from falling
    // before its start when the neighbours overlap.
    out[i].start = i == 0 ? segment_start : out[i - 1].end;
    out[i].end = std::max(out[i].start, next_start[i + 1]);
  }
  return out;
}

std::vector<std::string> normalize_words(const std::vector<std::string>& words, std::string_view language) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    std::string joined;
    for (const auto& t : normalize_for_match(w, language)) {
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    // A word without tokens stays as an empty string, so positions in the result are positions in
    // `words`.
    out.push_back(std::move(joined));
  }
  return out;
}

std::optional<std::size_t> locate_words_near(const std::vector<std::string>& words,
                                             const std::vector<std::string>& needle, std::size_t hint,
                                             std::string_view language) {
  const std::size_t n = needle.size(), m = words.size();
  if (n == 0 || n > m) return std::nullopt;
  auto nearest = [&](const std::vector<std::string>& hay, const std::vector<std::string>& pin) {
    std::optional<std::size_t> best;
    std::size_t best_distance = 0;
    for (std::size_t p = 0; p + n <= m; ++p) {
      if (!std::equal(pin.begin(), pin.end(), hay.begin() + static_cast<std::ptrdiff_t>(p))) continue;
      const std::size_t distance = p > hint ? p - hint : hint - p;
      // Strictly smaller, so the first of two equals stays: with hint 5 and matches at 3 and 7,
      // the answer is 3.
      if (!best || distance < best_distance) {
        best = p;
        best_distance = distance;
      }
    }
    return best;
  };
  if (auto exact = nearest(words, needle)) return exact;
  return nearest(normalize_words(words, language), normalize_words(needle, language));
}

std::vector<transcript::Word> to_words(const std::vector<EditWord>& words) {
  std::vector<transcript::Word> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back({w.text, w.start, w.end, w.confidence});
  return out;
}

// `words` must be what split_edit_words gave for this same text, because the spans are cut again
// here and share its indices. The range is not checked, so the caller has to keep to it.
Spliced splice_edit_words(std::string_view text, const std::vector<EditWord>& words, std::size_t first,
                          std::size_t end, const std::vector<std::string>& new_words) {
  const auto spans = edit_word_spans(text);
  const std::size_t run_start = spans[first].first;
  const std::size_t run_end = spans[end - 1].second;
  const std::string replacement = join_edit_words(new_words);
  Spliced out;
  if (!replacement.empty()) {
    out.text = std::string(text.substr(0, run_start)) + replacement + std::string(text.substr(run_end));
  } else if (end < spans.size()) {
    // A deletion takes the gap after the run with it: "a b c" without "b" is "a c", with one
    // space.
    out.text = std::string(text.substr(0, run_start)) + std::string(text.substr(spans[end].first));
  } else if (first > 0) {
    // At the end of the text the gap before the run goes instead: "a b" without "b" is "a".
    out.text = std::string(text.substr(0, spans[first - 1].second)) + std::string(text.substr(run_end));
  } else {
    out.text = std::string(text.substr(0, run_start)) + std::string(text.substr(run_end));
  }
  // Counted after splitting again, since one entry of new_words may hold several words: "a b"
  // counts as two.
  const std::vector<std::string> inserted = split_words(replacement);
  const std::size_t k = inserted.size(), r = end - first;
  const double span_start = words[first].start;
  // Keeps the shares below from turning negative when the run's last word ends before its first
  // one starts.
  const double span_end = std::max(words[end - 1].end, span_start);
  out.words.reserve(words.size() - r + k);
  for (std::size_t i = 0; i < first; ++i) out.words.push_back({words[i].text, words[i].start, words[i].end, words[i].confidence});
  for (std::size_t i = 0; i < k; ++i) {
    if (k == r) {
      out.words.push_back({inserted[i], words[first + i].start, words[first + i].end, std::nullopt});
    } else {
      // Two words replacing one that ran from 2.0 to 3.0 get 2.0 to 2.5 and 2.5 to 3.0. A deletion
      // has k = 0 and never enters the loop, so k is not zero here.
      const double share = (span_end - span_start) / static_cast<double>(k);
      out.words.push_back({inserted[i], span_start + static_cast<double>(i) * share,
                           span_start + static_cast<double>(i + 1) * share, std::nullopt});
    }
  }
  for (std::size_t i = end; i < words.size(); ++i) out.words.push_back({words[i].text, words[i].start, words[i].end, words[i].confidence});
  return out;
}

// Taken by value, so clearing a confidence does not reach the caller's list; JSON has no number
// for NaN or infinity.
std::string words_to_json(std::vector<transcript::Word> words) {
  for (auto& w : words)
    if (w.confidence && !std::isfinite(*w.confidence)) w.confidence.reset();
  auto text = transcript::serialize_word_array(words);
  return text ? std::move(*text) : std::string("[]");
}

// Nothing here compares the two arguments, so text and words_json should come from the same
// splice.
Result<std::int64_t> write_assistant_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                          std::string_view text, std::string_view words_json) {
  // The assistant's edit store moves its own records, so the hook for other writers stays out.
  return editing::write_segment_text(conn, {.job_id = job_id,
                                            .segment_id = segment_id,
                                            .text = text,
                                            .words_json = words_json,
                                            .run_saved_hook = false});
}

}  // namespace talvora_offline_lib::assistant
