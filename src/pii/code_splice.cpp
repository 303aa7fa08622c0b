/*
 * Replaces and locates stretches of UTF-8 text whose positions are given in UTF-16 units. Offsets
 * are turned into byte positions by walking the text from its start, and both range functions
 * share that walk so that they agree on the stretch affected. Word search decodes text and words
 * into code points that carry their UTF-16 offset, then looks for the words in order, each after
 * the end of the last one found.
 */
#include "pii/code_splice.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "util/text.hpp"

namespace talvora_offline_lib::pii {
namespace {

namespace text = util::text;

// Code points above U+FFFF take a surrogate pair in UTF-16.
std::int64_t utf16_units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

struct Boundary {
  std::size_t byte = 0;
  std::int64_t units = 0;  // UTF-16 units before it
};

// The first character boundary with at least `units` UTF-16 units before it (the end of the text
// when there is none).
Boundary boundary_at_units(std::string_view s, std::int64_t units) {
  Boundary b;
  // An offset inside a surrogate pair moves to the end of that character: in U+1F600 followed by
  // "a", unit 1 gives byte 4 and units 2. Zero or a negative offset gives the start.
  while (b.byte < s.size() && b.units < units) {
    const auto d = text::first_code_point(s.substr(b.byte));
    b.units += utf16_units(d.cp);
    b.byte += d.len;
  }
  return b;
}

// One code point of a text with where it stands.
struct Char {
  char32_t cp = 0;
  char32_t folded = 0;
  std::size_t byte = 0;
  std::int64_t unit = 0;  // UTF-16 offset
};

// Simple case folding maps one code point to one, so folded texts keep their length and indexes.
char32_t fold(char32_t cp) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)); }

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t pos = 0;
  std::int64_t unit = 0;
  while (pos < s.size()) {
    const auto d = text::first_code_point(s.substr(pos));
    out.push_back({d.cp, fold(d.cp), pos, unit});
    unit += utf16_units(d.cp);
    pos += d.len;
  }
  return out;
}

// First index >= from where `needle` matches `hay`; exact code points or case-folded ones.
std::optional<std::size_t> find_chars(const std::vector<Char>& hay, const std::vector<Char>& needle, std::size_t from,
                                      bool ignore_case) {
  if (needle.empty() || needle.size() > hay.size()) return std::nullopt;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < needle.size() && all; ++k) {
      all = ignore_case ? hay[i + k].folded == needle[k].folded : hay[i + k].cp == needle[k].cp;
    }
    if (all) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string splice_utf16_range(std::string_view s, std::int64_t start, std::int64_t end,
                               std::string_view replacement) {
  if (start >= end || s.empty()) return std::string(s);
  const std::size_t from = boundary_at_units(s, start).byte;
  const std::size_t to = boundary_at_units(s, end).byte;
  // Rounding can empty a range, as when both ends fall within the same surrogate pair or lie past
  // the end; the text then stays as it is.
  if (from >= to) return std::string(s);
  std::string out;
  out.reserve(s.size() - (to - from) + replacement.size());
  out.append(s.substr(0, from));
  out.append(replacement);
  out.append(s.substr(to));
  return out;
}

// The range splice_utf16_range really replaces for the same arguments, after rounding. With "a",
// U+1F600, "b", asking for 1 to 2 gives 1 to 3, as the whole pair goes.
std::optional<UnitRange> spliced_range(std::string_view s, std::int64_t start, std::int64_t end) {
  if (start >= end || s.empty()) return std::nullopt;
  const Boundary from = boundary_at_units(s, start);
  const Boundary to = boundary_at_units(s, end);
  if (from.byte >= to.byte) return std::nullopt;
  return UnitRange{from.units, to.units};
}

std::vector<WordSpan> find_whole_word_literals(std::string_view s, std::span<const Word> words) {
  std::vector<WordSpan> spans;
  for (auto& located : locate_words_in_text(s, words)) spans.push_back(located.span);
  return spans;
}

std::vector<LocatedWord> locate_words_in_text(std::string_view s, std::span<const Word> words) {
  const std::vector<Char> hay = decode(s);
  const std::int64_t total_units = hay.empty() ? 0 : hay.back().unit + utf16_units(hay.back().cp);
  // An end index may be one past the last character, which has no Char to read the offset from.
  auto unit_at = [&](std::size_t index) { return index < hay.size() ? hay[index].unit : total_units; };

  std::vector<LocatedWord> spans;
  std::size_t pos = 0;  // index into hay
  for (std::size_t index = 0; index < words.size(); ++index) {
    const Word& w = words[index];
    const std::string_view trimmed = text::trim(w.word);
    if (trimmed.empty()) continue;
    const std::vector<Char> whole = decode(trimmed);
    std::vector<Char> shortened = whole;
    while (!shortened.empty() && !text::is_alphanumeric(shortened.back().cp)) shortened.pop_back();

    std::optional<std::size_t> at;
    // Tries the whole word exactly, then case-folded, then the shortened form in the same two
    // ways. An exact match further on thus wins over a nearer one that differs in case.
    for (const std::vector<Char>* needle : {&whole, static_cast<const std::vector<Char>*>(&shortened)}) {
      for (bool ignore_case : {false, true}) {
        if (at) break;
        at = find_chars(hay, *needle, pos, ignore_case);
      }
    }
    // A word not found leaves `pos` alone, so the next word is searched from the same place.
    if (!at) continue;
    // The located word reaches as far as the whole trimmed word would, also when only its shortened
    // form matched ("Peter." in "Peter, Anna" covers "Peter,"), but never past the text.
    const std::size_t end = std::min(*at + whole.size(), hay.size());
    // `index` counts in `words`, skipped ones included, so callers can get back to the source
    // word.
    spans.push_back({index, {unit_at(*at), unit_at(end), w.start, w.end}});
    pos = end;
  }
  return spans;
}

// Replacing from the back keeps the offsets still to be used valid: changing 10 to 15 first does
// not shift 2 to 5. Entries with equal starts keep their order.
void sort_code_replacements_by_start_desc(std::vector<CodeReplacement>& replacements) {
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const CodeReplacement& a, const CodeReplacement& b) { return a.start > b.start; });
}

}  // namespace talvora_offline_lib::pii
