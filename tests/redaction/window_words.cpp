/*
 * Keeps word timings and character spans in step with a text that is edited, split, merged or has
 * a stretch inserted or removed. read_stored_words finds stored words in the text, realign carries
 * their times over to the tokens of a changed text, and split_words and merge_words build on
 * realign; words_json turns a list back into JSON. The two shift functions move spans such as
 * highlights on their own. Offsets count UTF-16 units with the end exclusive, and utf16 and utf8
 * convert at the border. Inputs are left unchanged: each operation returns a new list.
 */
#include "redaction/window_words.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include "util/text.hpp"

namespace redaction_test {
namespace {

using Json = nlohmann::ordered_json;

// One unit gives one unit, so a position in a lowered text is also right in the original;
// read_stored_words depends on it.
char16_t lower_unit(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

std::u16string lower(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = lower_unit(c);
  return out;
}

// Punctuation and symbols (\p{P}, \p{S}) as far as the walk texts reach.
bool is_mark(char16_t c) {
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
  return (c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2010 && c <= 0x2027) ||
         (c >= 0x2030 && c <= 0x205E) || (c >= 0x20A0 && c <= 0x20C0);
}

// The form in which words are compared: lower case, marks stripped at both ends but kept inside,
// so "Don't," becomes "don't". A token of marks alone, such as "--", becomes empty.
std::u16string normal(std::u16string_view s) {
  std::u16string out = lower(s);
  std::size_t a = 0;
  while (a < out.size() && is_mark(out[a])) ++a;
  std::size_t b = out.size();
  while (b > a && is_mark(out[b - 1])) --b;
  return out.substr(a, b - a);
}

std::u16string trim(std::u16string_view s) {
  std::size_t a = 0;
  while (a < s.size() && is_space(s[a])) ++a;
  std::size_t b = s.size();
  while (b > a && is_space(s[b - 1])) --b;
  return std::u16string(s.substr(a, b - a));
}

std::int64_t len(std::u16string_view s) { return static_cast<std::int64_t>(s.size()); }

// `from` must not be negative; a start beyond the end finds nothing and gives -1.
std::int64_t index_of(std::u16string_view hay, std::u16string_view needle, std::int64_t from) {
  const auto at = hay.find(needle, static_cast<std::size_t>(from));
  return at == std::u16string_view::npos ? -1 : static_cast<std::int64_t>(at);
}

// A match uses both indexes, an insert only `token`, a remove only `old`; the index not used is 0
// and means nothing.
struct Step {
  enum Kind { match, insert, remove } kind;
  std::size_t old = 0;
  std::size_t token = 0;
};

// Longest common subsequence of the old words and the new tokens by normal form, as steps in order.
std::vector<Step> alignment(const std::vector<std::u16string>& old, const std::vector<std::u16string>& tokens) {
  const std::size_t m = old.size(), n = tokens.size();
  std::vector<std::u16string> a, b;
  for (const auto& w : old) a.push_back(normal(w));
  for (const auto& t : tokens) b.push_back(normal(t));
  // Empty forms do not match, or a dash could take over the time of an unrelated dash or ellipsis.
  const auto same = [&](std::size_t i, std::size_t j) { return !a[i].empty() && a[i] == b[j]; };
  const std::size_t width = n + 1;
  // Cell i * width + j holds the longest match of the first i old words with the first j tokens.
  // Row 0 and column 0 stay zero as the base case.
  std::vector<std::uint32_t> lcs((m + 1) * width, 0);
  for (std::size_t i = 1; i <= m; ++i)
    for (std::size_t j = 1; j <= n; ++j)
      lcs[i * width + j] = same(i - 1, j - 1) ? lcs[(i - 1) * width + j - 1] + 1
                                              : std::max(lcs[(i - 1) * width + j], lcs[i * width + j - 1]);
  std::vector<Step> steps;
  std::size_t i = m, j = n;
  // Walks back from the last cell, so the steps come out last first and are reversed at the end.
  // For "a b c" against "a c" it yields match, remove, match after the reversal.
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && same(i - 1, j - 1)) {
      --i;
      --j;
      steps.push_back({Step::match, i, j});
    } else if (j > 0 && (i == 0 || lcs[i * width + j - 1] >= lcs[(i - 1) * width + j])) {
      // i == 0 is tested before the cell of the row above is read, which would lie outside the
      // table. On a tie the insert is taken first, so after the reversal the removed word precedes
      // the inserted one.
      --j;
      steps.push_back({Step::insert, 0, j});
    } else {
      --i;
      steps.push_back({Step::remove, i, 0});
    }
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

}  // namespace

// The first byte gives the length of a sequence and its share of the bits; a byte below 0xC0
// stands for itself. A sequence cut off by the end of the string keeps the bits read so far.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      n = 2;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    // Characters beyond U+FFFF take two units: U+1F600 leaves 0xF600 and becomes 0xD83D 0xDE00.
    // Offsets count it as two.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // The increment inside the index consumes the second half of the pair. A first half at the
    // very end has no partner and is passed on as it is.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    talvora_offline_lib::util::text::append_utf8(out, cp);
  }
  return out;
}

// The set that \s matches in JavaScript, which includes the no-break space U+00A0 and the byte
// order mark U+FEFF.
bool is_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::vector<Token> tokenize(std::u16string_view text) {
  std::vector<Token> out;
  // -1 means that no token is open. " hi  you" gives "hi" from 1 to 3 and "you" from 5 to 8.
  std::int64_t start = -1;
  for (std::int64_t i = 0; i < len(text); ++i) {
    if (is_space(text[static_cast<std::size_t>(i)])) {
      if (start >= 0) out.push_back({std::u16string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))), start, i});
      start = -1;
      continue;
    }
    if (start < 0) start = i;
  }
  // A token that reaches the end of the text has no space behind it to close it.
  if (start >= 0) out.push_back({std::u16string(text.substr(static_cast<std::size_t>(start))), start, len(text)});
  return out;
}

// What goes between two texts when they are joined: one space if neither has one at the seam,
// nothing if either is empty.
std::u16string joiner(std::u16string_view a, std::u16string_view b) {
  if (a.empty() || b.empty()) return u"";
  return !is_space(a.back()) && !is_space(b.front()) ? u" " : u"";
}

// Searches each word from the end of the last one found, so in "no no" the two words get 0 and 3.
// A word that is not found is dropped and the cursor stays, so the next one is still searched from
// the same place. JSON that is broken or no list gives an empty result.
std::vector<EditorWord> read_stored_words(const std::string& words_json, std::u16string_view text) {
  const Json list = Json::parse(words_json, nullptr, false);
  if (!list.is_array()) return {};
  const std::u16string low = lower(text);
  std::vector<EditorWord> out;
  std::int64_t at = 0;
  static const std::u16string trailing = u".,!?;:";
  for (const auto& raw : list) {
    if (!raw.is_object() || !raw.contains("word") || !raw["word"].is_string()) continue;
    const std::u16string word = trim(utf16(raw["word"].get<std::string>()));
    if (word.empty()) continue;
    while (at < len(text) && is_space(text[static_cast<std::size_t>(at)])) ++at;
    std::int64_t found = -1, length = len(word);
    const auto look = [&](const std::u16string& w) {
      if (w.empty()) return false;
      // The exact spelling wins even if another case lies nearer: from 0, "The" in "the cat. The
      // dog" is found at 9. Only without an exact hit does the lowered text count.
      std::int64_t i = index_of(text, w, at);
      if (i < 0) i = index_of(low, lower(w), at);
      if (i < 0) return false;
      found = i;
      length = len(w);
      return true;
    };
    // Second try without closing punctuation, for a stored "yes," whose comma is gone from the
    // text.
    std::u16string bare = word;
    while (!bare.empty() && trailing.find(bare.back()) != std::u16string::npos) bare.pop_back();
    if (!look(word) && !look(bare)) continue;
    const std::int64_t char_end = std::min(len(text), found + length);
    const auto number = [&](const char* key) {
      return raw.contains(key) && raw[key].is_number() ? raw[key].get<double>() : 0.0;
    };
    // Takes the spelling from the text, not from the stored word. A missing time is read as 0, and
    // a missing confidence stays absent.
    EditorWord w{std::u16string(text.substr(static_cast<std::size_t>(found), static_cast<std::size_t>(char_end - found))),
                 number("start"), number("end"), found, char_end, std::nullopt};
    if (raw.contains("confidence") && raw["confidence"].is_number()) w.confidence = raw["confidence"].get<double>();
    out.push_back(std::move(w));
    at = char_end;
  }
  return out;
}

// Offsets are not written; read_stored_words finds them again from the text. An absent confidence
// becomes null.
std::string words_json(const std::vector<EditorWord>& words) {
  Json out = Json::array();
  for (const auto& w : words) {
    Json o = Json::object();
    o["word"] = utf8(w.text);
    o["start"] = w.start;
    o["end"] = w.end;
    o["confidence"] = w.confidence ? Json(*w.confidence) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out.dump();
}

// Pairs word and token by index and leaves the times alone, so the caller must see to it that both
// lists match in order. Words beyond the last token keep their text and get an empty range at the
// end.
std::vector<EditorWord> with_offsets(const std::vector<EditorWord>& words, std::u16string_view text) {
  const auto tokens = tokenize(text);
  std::vector<EditorWord> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    EditorWord w = words[i];
    if (i < tokens.size()) {
      w.text = tokens[i].text;
      w.char_start = tokens[i].start;
      w.char_end = tokens[i].end;
    } else {
      w.char_start = w.char_end = len(text);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// A typed word's length where nothing around it gives one, and the least length of any word.
constexpr double kTypedWordSeconds = 0.3;
constexpr double kMinWordSeconds = 0.01;

// Gives each token of the new text a time. Matched words keep theirs, new ones share the room
// between their neighbours, and the result is then held between prev_end and next_start, the
// limits set by the neighbours where there are any.
std::vector<EditorWord> realign(const std::vector<EditorWord>& old, std::u16string_view text,
                                std::optional<double> prev_end, std::optional<double> next_start) {
  const auto tokens = tokenize(text);
  if (tokens.empty()) return {};
  std::vector<EditorWord> out;
  const auto placed = [](EditorWord w, const Token& t) {
    w.text = t.text;
    w.char_start = t.start;
    w.char_end = t.end;
    return w;
  };
  // With equal counts words are paired by position even if they differ, so correcting a spelling
  // keeps the time. The price is that replacing one word and adding another elsewhere is not told
  // apart from that.
  if (tokens.size() == old.size()) {
    for (std::size_t i = 0; i < tokens.size(); ++i) out.push_back(placed(old[i], tokens[i]));
  } else {
    std::vector<std::u16string> old_texts, token_texts;
    for (const auto& w : old) old_texts.push_back(w.text);
    for (const auto& t : tokens) token_texts.push_back(t.text);
    // For each token the old word whose time it takes, or null for a new one. The pointers lead
    // into `old`, which is not changed here.
    std::vector<const EditorWord*> timed(tokens.size(), nullptr);
    for (const auto& s : alignment(old_texts, token_texts))
      if (s.kind == Step::match) timed[s.token] = &old[s.old];
    // Words after a run that gave it their earlier half start later.
    std::map<std::size_t, double> starts_at;
    for (std::size_t k = 0; k < tokens.size();) {
      if (timed[k]) {
        EditorWord w = placed(*timed[k], tokens[k]);
        if (const auto later = starts_at.find(k); later != starts_at.end()) w.start = later->second;
        out.push_back(std::move(w));
        ++k;
        continue;
      }
      // New tokens in a row are handled together, up to the next matched one or the end.
      std::size_t run_end = k;
      while (run_end < tokens.size() && !timed[run_end]) ++run_end;
      const auto count = static_cast<double>(run_end - k);
      // The run starts where the last placed word ends; with none, at prev_end, then at the first
      // old word's start, then at 0. The other end is chosen the same way from what follows.
      double before = !out.empty() ? out.back().end : prev_end ? *prev_end : !old.empty() ? old.front().start : 0;
      double next = run_end < tokens.size() ? timed[run_end]->start
                    : next_start                ? *next_start
                    : !old.empty()              ? old.back().end
                                                : before;
      // No room behind the last word: the run gets 0.3 seconds a word. After an old end of 5.0 two
      // new words reach to 5.6; with a next_start the end stays a millisecond before it.
      if (next <= before && run_end == tokens.size())
        next = std::min(before + kTypedWordSeconds * count,
                        next_start ? *next_start - 0.001 : std::numeric_limits<double>::infinity());
      // Still no room, so a neighbour gives up half its time. Between a word from 1.0 to 2.0 and
      // one starting at 2.0, the first is cut to 1.5 and the run gets 1.5 to 2.0.
      if (next <= before) {
        EditorWord* prev = out.empty() ? nullptr : &out.back();
        const EditorWord* after = run_end < tokens.size() ? timed[run_end] : nullptr;
        if (prev && prev->end > prev->start) {
          // The old end has to be read before the previous word is shortened.
          next = prev->end;
          before = (prev->start + prev->end) / 2;
          prev->end = before;
        } else if (after && after->end > after->start) {
          before = after->start;
          next = (after->start + after->end) / 2;
          // The following word is not in `out` yet, so its later start is kept until the loop
          // reaches it.
          starts_at[run_end] = next;
        }
      }
      // Zero when no neighbour had time to give; the last loop then gives such words their least
      // length.
      const double length = std::max(0.0, next - before);
      for (std::size_t r = 0; r < run_end - k; ++r) {
        // Equal shares: three words over 1.5 seconds get 0.5 each. They have no confidence, as
        // none was measured.
        const Token& t = tokens[k + r];
        out.push_back({t.text, before + length * static_cast<double>(r) / count,
                       before + length * static_cast<double>(r + 1) / count, t.start, t.end, std::nullopt});
      }
      k = run_end;
    }
  }
  if (prev_end) {
    // There is at least one token here, so front and back exist. Only the first and last word are
    // moved, to stay a millisecond clear of the neighbours.
    auto& first = out.front();
    first.start = std::max(first.start, *prev_end + 0.001);
    first.end = std::max(first.end, first.start);
  }
  if (next_start) {
    auto& last = out.back();
    last.end = std::min(last.end, *next_start - 0.001);
    last.start = std::min(last.start, last.end);
  }
  const double latest = next_start ? *next_start - 0.001 : std::numeric_limits<double>::infinity();
  for (auto& w : out) {
    if (w.end > w.start) continue;
    if (w.start + kMinWordSeconds <= latest) {
      w.end = w.start + kMinWordSeconds;
    } else {
      // No room before the limit, so the word is set back from it: with next_start at 10.0 it runs
      // from 9.989 to 9.999.
      w.end = latest;
      w.start = latest - kMinWordSeconds;
    }
  }
  return out;
}

// Realigns the whole text first, so both halves draw on the same times, then deals the words out
// at `offset`. A word across the cut goes to the side holding more of it, the left on a tie: from
// 4 to 10 with a cut at 6 it goes right.
SplitWords split_words(const std::vector<EditorWord>& old, std::u16string_view text, std::int64_t offset,
                       double span_start, double span_end, std::optional<double> prev_end,
                       std::optional<double> next_start) {
  const auto words = realign(old, text, prev_end, next_start);
  std::vector<EditorWord> left, right;
  for (const auto& w : words) {
    if (w.char_end <= offset)
      left.push_back(w);
    else if (w.char_start >= offset)
      right.push_back(w);
    else if (offset - w.char_start >= w.char_end - offset)
      left.push_back(w);
    else
      right.push_back(w);
  }
  const std::u16string_view left_text = text.substr(0, static_cast<std::size_t>(offset));
  const std::u16string_view right_text = text.substr(static_cast<std::size_t>(offset));
  const std::int64_t total = len(left_text) + len(right_text);
  // Estimates the time of the cut from the share of the text before it, for a side that has no
  // words. 5 of 20 units in a span from 10 to 18 give 12.
  const double r = total == 0 ? 0.5 : static_cast<double>(len(left_text)) / static_cast<double>(total);
  const double cut = span_start + r * (span_end - span_start);
  SplitWords out;
  for (auto w : left) {
    // A word across the cut keeps only the characters on its own side.
    w.char_end = std::min(w.char_end, offset);
    w.text = std::u16string(left_text.substr(static_cast<std::size_t>(w.char_start),
                                             static_cast<std::size_t>(std::max<std::int64_t>(0, w.char_end - w.char_start))));
    out.left.push_back(std::move(w));
  }
  for (auto w : right) {
    // Offsets restart at the beginning of the right text; a word that began before the cut starts
    // at 0.
    w.char_start = std::max<std::int64_t>(0, w.char_start - offset);
    w.char_end = w.char_end - offset;
    w.text = std::u16string(right_text.substr(static_cast<std::size_t>(w.char_start),
                                              static_cast<std::size_t>(std::max<std::int64_t>(0, w.char_end - w.char_start))));
    out.right.push_back(std::move(w));
  }
  // Word times come before the estimate, so a pause at the cut stays as a gap between the two
  // halves.
  out.left_end = !left.empty() ? left.back().end : cut;
  out.right_start = !right.empty() ? right.front().start : cut;
  return out;
}

std::vector<EditorWord> merge_words(const std::vector<EditorWord>& left_old, std::u16string_view left_text,
                                    const std::vector<EditorWord>& right_old, std::u16string_view right_text,
                                    std::u16string_view merged, std::optional<double> prev_end,
                                    std::optional<double> next_start) {
  // Each half is realigned to its own text, with the stored times of the other half as its limit,
  // so the left words stay before the right ones.
  auto left = realign(left_old, left_text, prev_end,
                      right_old.empty() ? std::nullopt : std::optional<double>(right_old.front().start));
  const auto right = realign(right_old, right_text,
                             left_old.empty() ? std::nullopt : std::optional<double>(left_old.back().end), next_start);
  left.insert(left.end(), right.begin(), right.end());
  // Offsets are found anew by counting tokens, so `merged` must hold the tokens of both texts in
  // order, with white space at the seam.
  return with_offsets(left, merged);
}

// n units inserted at o. With 3 at 5, a span from 2 to 5 stays, 5 to 8 becomes 8 to 11, and 3 to 7
// grows to 3 to 10: text typed at an edge does not join the span.
std::vector<Span> shift_for_insert(const std::vector<Span>& list, std::int64_t o, std::int64_t n) {
  std::vector<Span> out;
  for (const auto& h : list) {
    if (h.end <= o)
      out.push_back(h);
    else if (h.start >= o)
      out.push_back({h.id, h.start + n, h.end + n});
    else
      out.push_back({h.id, h.start, h.end + n});
  }
  return out;
}

std::vector<Span> shift_for_remove(const std::vector<Span>& list, std::int64_t o, std::int64_t n) {
  std::vector<Span> out;
  for (const auto& h : list) {
    if (h.end <= o) {
      out.push_back(h);
      continue;
    }
    // An edge before the removed stretch stays, one behind it moves back by n, one inside falls to
    // o. Removing 4 units at 5 turns 3 to 7 into 3 to 5 and 6 to 12 into 5 to 8.
    const auto cut = [&](std::int64_t x) { return x <= o ? x : x >= o + n ? x - n : o; };
    const Span moved{h.id, cut(h.start), cut(h.end)};
    // A span that lay wholly inside the stretch has both edges at o and is dropped.
    if (moved.end > moved.start) out.push_back(moved);
  }
  return out;
}

}  // namespace redaction_test
