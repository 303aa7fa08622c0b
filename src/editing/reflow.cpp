/*
 * Splits transcript segments into paragraphs at places where a sentence ends and a located word
 * begins. Each segment goes through reflow_one: its words are found in its text, split points are
 * chosen among the word starts, pieces are cut at matching byte and word positions, and the result
 * is checked for lost text. A segment that cannot be split at some step is passed on whole instead
 * of giving an error. Offsets are bytes, while the length limits count characters.
 */
#include "editing/reflow.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "util/unicode.hpp"

namespace talvora_offline_lib::editing {
namespace {

// A segment of at most max_chars is left whole. A split needs min_head_chars since the previous
// split and min_tail_chars after it.
struct Limits {
  std::size_t max_chars;
  std::size_t min_head_chars;
  std::size_t min_tail_chars;
};

constexpr Limits kSentenceLimits{0, 0, 0};
// Head and tail minimums add up to 430, so a segment of 401 to 429 characters passes the length
// check and still stays whole.
constexpr Limits kBalancedLimits{400, 350, 80};

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Alphabetic, or any character with a numeric value (digits, but also numerals such as the
// ideographs that carry a number).
bool is_alphanumeric(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

// Characters that may follow a sentence's terminator and still leave it ended: quotes, brackets.
bool is_closing(UChar32 c) { return c == 0x22 || c == 0x27 || c == 0x29 || c == 0x5D || c == 0x201D; }

bool is_terminator(UChar32 c) {
  switch (c) {
    case 0x2E: case 0x21: case 0x3F: case 0x3002: case 0xFF01: case 0xFF0E: case 0xFF1F: case 0xFF61:
      return true;
    default:
      return false;
  }
}

// Needs i below s.size(). U8_NEXT moves past at least one byte even on malformed UTF-8, where it
// gives a negative value, so loops built on it end.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  const auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

UChar32 prev_cp(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto pos = static_cast<int32_t>(i);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_cp(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t prev = end;
    if (!is_white_space(prev_cp(s, prev))) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

// UTF-8 continuation bytes look like 10xxxxxx; any other byte starts a character. The end of the
// text counts as a boundary too.
bool is_char_boundary(std::string_view s, std::size_t pos) {
  if (pos > s.size()) return false;
  return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// The word without its trailing non-alphanumeric characters, when it has such characters and
// still holds a letter or digit; empty otherwise.
std::string_view strip_trailing_punctuation(std::string_view w) {
  std::size_t end = w.size();
  while (end > 0) {
    std::size_t prev = end;
    if (is_alphanumeric(prev_cp(w, prev))) break;
    end = prev;
  }
  if (end == w.size() || end == 0) return {};
  return w.substr(0, end);
}

std::size_t find_from(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  return haystack.find(needle, from);
}

// A sentence ends at `end` when the last character before it, past any closing quotes or
// brackets, is a terminator.
bool ends_sentence(std::string_view text, std::size_t end) {
  // White space is not skipped, so callers pass the end of a word, not the start of the next one.
  // In (He left.) the walk steps over the bracket and stops at the full stop.
  std::size_t pos = end;
  while (pos > 0) {
    std::size_t prev = pos;
    UChar32 c = prev_cp(text, prev);
    if (!is_closing(c)) return is_terminator(c);
    pos = prev;
  }
  return false;
}

// Parallel lists: bytes[n] is where a new paragraph starts in the text, words[n] the index of its
// first word.
struct Splits {
  std::vector<std::size_t> bytes;
  std::vector<std::size_t> words;
};

Splits choose_splits(std::string_view text, const std::vector<WordAnchor>& anchors, const Limits& limits) {
  Splits out;
  std::size_t paragraph_start = 0;
  // Starting at the second anchor leaves at least one word in front of the first split. With
  // balanced limits, 1000 characters and sentences starting at 380, 700 and 940, only 380 is
  // taken: 700 has a head of 320, and 940 has a tail of 60.
  for (std::size_t k = 1; k < anchors.size(); ++k) {
    const std::size_t at = anchors[k].start;
    if (char_count(text.substr(paragraph_start, at - paragraph_start)) < limits.min_head_chars) continue;
    if (char_count(text.substr(at)) < limits.min_tail_chars) continue;
    if (!ends_sentence(text, anchors[k - 1].end)) continue;
    out.bytes.push_back(at);
    out.words.push_back(anchors[k].word_index);
    paragraph_start = at;
  }
  return out;
}

std::vector<db::Segment> build_pieces(const db::Segment& seg, const Splits& splits) {
  std::vector<std::size_t> byte_bounds{0};
  byte_bounds.insert(byte_bounds.end(), splits.bytes.begin(), splits.bytes.end());
  byte_bounds.push_back(seg.text.size());
  std::vector<std::size_t> word_bounds{0};
  word_bounds.insert(word_bounds.end(), splits.words.begin(), splits.words.end());
  word_bounds.push_back(seg.words.size());

  std::vector<db::Segment> pieces;
  pieces.reserve(byte_bounds.size() - 1);
  const std::string_view text = seg.text;
  for (std::size_t j = 0; j + 1 < byte_bounds.size(); ++j) {
    db::Segment piece;
    piece.speaker_key = seg.speaker_key;
    piece.source = seg.source;
    piece.text = std::string(trim_white_space(text.substr(byte_bounds[j], byte_bounds[j + 1] - byte_bounds[j])));
    // Words without an anchor stay with the piece whose index range covers them. Split indexes
    // strictly increase from at least 1, so no range is empty and front() and back() below have a
    // word to read.
    piece.words.assign(seg.words.begin() + static_cast<std::ptrdiff_t>(word_bounds[j]),
                       seg.words.begin() + static_cast<std::ptrdiff_t>(word_bounds[j + 1]));
    piece.start_seconds = piece.words.front().start;
    piece.end_seconds = piece.words.back().end;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// Pieces that together lost more of the text than the white space between them are refused.
bool pieces_keep_the_text(const db::Segment& seg, const std::vector<db::Segment>& pieces) {
  const auto p = static_cast<std::int64_t>(pieces.size());
  std::int64_t s = 0;
  for (const auto& piece : pieces) s += static_cast<std::int64_t>(char_count(piece.text));
  const auto t = static_cast<std::int64_t>(char_count(seg.text));
  // Signed arithmetic lets t - 2 * p drop below zero for tiny texts. With 1000 characters and two
  // pieces, the pieces must hold at least 995.
  return s + (p - 1) >= std::max<std::int64_t>(0, t - 2 * p);
}

void reflow_one(db::Segment seg, const Limits& limits, std::vector<db::Segment>& out) {
  if (char_count(seg.text) <= limits.max_chars || seg.words.empty()) {
    out.push_back(std::move(seg));
    return;
  }
  const auto anchors = anchor_words(seg.text, seg.words);
  if (anchors.size() < 2) {
    out.push_back(std::move(seg));
    return;
  }
  const Splits splits = choose_splits(seg.text, anchors, limits);
  // Handing back the segment itself keeps its stored times; a rebuilt piece would take them from
  // its words.
  if (splits.bytes.empty()) {
    out.push_back(std::move(seg));
    return;
  }
  // build_pieces only reads the segment, so it is still complete if the check below refuses the
  // pieces.
  auto pieces = build_pieces(seg, splits);
  if (!pieces_keep_the_text(seg, pieces)) {
    out.push_back(std::move(seg));
    return;
  }
  for (auto& piece : pieces) out.push_back(std::move(piece));
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_cp(text, i);
    ++n;
  }
  return n;
}

std::vector<WordAnchor> anchor_words(std::string_view text, const std::vector<db::Word>& words) {
  const std::string lower_text = util::to_lower(text);
  std::vector<WordAnchor> anchors;
  // Searching only forward from the cursor ties repeated words to successive places: in "the cat
  // the dog" the second "the" is found at 8, not at 0.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = trim_white_space(words[i].word);
    if (w.empty()) continue;
    std::size_t p = find_from(text, w, cursor);
    if (p == std::string_view::npos) p = find_from(lower_text, util::to_lower(w), cursor);
    if (p == std::string_view::npos) {
      // Last try, without the word's own punctuation: "yes," against the text "yes. No" is found
      // at 0 and ends at 4, behind the full stop.
      const std::string_view stem = strip_trailing_punctuation(w);
      if (!stem.empty()) {
        p = find_from(text, stem, cursor);
        if (p == std::string_view::npos) p = find_from(lower_text, util::to_lower(stem), cursor);
      }
    }
    if (p == std::string_view::npos) continue;
    // The end counts the whole word, so a word whose trailing punctuation differs from the text's
    // still ends where the text's own punctuation ends.
    const std::size_t e = p + w.size();
    // The end comes from the word's length, so it may fall inside a character or past the text.
    // Such a word gets no anchor and the cursor stays put for the next word.
    if (!is_char_boundary(text, p) || !is_char_boundary(text, e)) continue;
    anchors.push_back({i, p, e});
    cursor = e;
  }
  return anchors;
}

std::vector<db::Segment> reflow_engine(std::vector<db::Segment> segments, jobs::ParagraphStyle style) {
  if (style == jobs::ParagraphStyle::speaker) return segments;
  const Limits& limits = style == jobs::ParagraphStyle::sentence ? kSentenceLimits : kBalancedLimits;
  std::vector<db::Segment> out;
  out.reserve(segments.size());
  for (auto& seg : segments) reflow_one(std::move(seg), limits, out);
  return out;
}

}  // namespace talvora_offline_lib::editing
