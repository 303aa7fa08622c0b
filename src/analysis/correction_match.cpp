/*
 * Finds whole-word, case-insensitive occurrences of a phrase and builds replacements that follow
 * each occurrence's capitals. Text and phrase are decoded to code points that remember their byte
 * offsets, compared by index, and the hits are reported as byte ranges. The replacing function
 * only joins those ranges with the untouched text between them, so finding and replacing cannot
 * disagree.
 */
#include "analysis/correction_match.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "util/text.hpp"

namespace talvora_offline_lib::analysis {

namespace {

struct CodePoint {
  char32_t cp;
  std::size_t offset;  // byte offset in the text
};

std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = util::text::first_code_point(s.substr(pos));
    // A zero length counts as one byte; without this the loop would not advance.
    const std::size_t len = d.len == 0 ? 1 : d.len;
    out.push_back({d.cp, pos});
    pos += len;
  }
  return out;
}

// Simple folding maps one code point to one, which the comparison by index relies on. The price is
// that "ß" does not match "ss".
char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

// Full mapping may lengthen the text ("ß" becomes "SS"). The root locale keeps the result
// independent of the system's language.
std::string full_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_word_char(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  const std::int8_t type = u_charType(u);
  return (U_MASK(type) & U_GC_M_MASK) != 0 || type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

// For the correction "the": "TEH" gives "THE", "Teh" gives "The" and "teh" leaves it alone. A
// single capital such as "A" counts as capitalised, and mixed case after the first letter, as in
// "McKay", leaves the correction as written.
std::string adapt_correction_case(std::string_view matched, std::string_view correction) {
  const auto m = decode(matched);
  if (m.empty() || !u_isUUppercase(static_cast<UChar32>(m.front().cp))) return std::string(correction);
  std::size_t letters = 0;
  bool upper = false;
  bool lower = false;
  for (std::size_t i = 1; i < m.size(); ++i) {
    const auto c = static_cast<UChar32>(m[i].cp);
    if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    ++letters;
    upper = upper || u_isUUppercase(c);
    lower = lower || u_isULowercase(c);
  }
  if (letters > 0 && upper && !lower) return full_upper(correction);
  if (letters == 0 || (lower && !upper)) {
    auto first = util::text::first_code_point(correction);
    if (first.len == 0) return std::string(correction);
    return full_upper(correction.substr(0, first.len)) + std::string(correction.substr(first.len));
  }
  return std::string(correction);
}

std::vector<CorrectionHit> find_correction_hits(std::string_view text, std::string_view original,
                                                std::string_view correction) {
  std::vector<CorrectionHit> hits;
  const auto t = decode(text);
  const auto o = decode(original);
  if (o.empty() || t.size() < o.size()) return hits;
  std::vector<char32_t> pattern;
  pattern.reserve(o.size());
  for (const auto& c : o) pattern.push_back(fold(c.cp));
  // A side of the phrase that ends in punctuation gets no boundary check, so "approx." may be
  // followed directly by a letter.
  const bool start_boundary = is_word_char(o.front().cp);
  const bool end_boundary = is_word_char(o.back().cp);

  std::size_t i = 0;
  while (i + o.size() <= t.size()) {
    bool hit = true;
    for (std::size_t k = 0; k < o.size() && hit; ++k) hit = fold(t[i + k].cp) == pattern[k];
    if (hit && start_boundary && i > 0 && is_word_char(t[i - 1].cp)) hit = false;
    const std::size_t after = i + o.size();
    if (hit && end_boundary && after < t.size() && is_word_char(t[after].cp)) hit = false;
    if (!hit) {
      ++i;
      continue;
    }
    const std::size_t begin = t[i].offset;
    // The end comes from the text's own offsets, not from the phrase's byte length: the three-byte
    // Kelvin sign matches a one-byte "k".
    const std::size_t end = after < t.size() ? t[after].offset : text.size();
    hits.push_back({begin, end, adapt_correction_case(text.substr(begin, end - begin), correction)});
    // Continuing after the hit keeps the ranges apart and in order, which replace_correction needs
    // for its copying.
    i = after;
  }
  return hits;
}

// With "teh" to "the", the text "Teh cat, teh" has hits [0,3) and [9,12) and becomes "The cat,
// the". Without a hit the whole text is copied by the last append.
std::string replace_correction(std::string_view text, std::string_view original, std::string_view correction) {
  std::string out;
  std::size_t copied = 0;  // byte offset up to which `text` is in `out`
  for (const auto& h : find_correction_hits(text, original, correction)) {
    out.append(text.substr(copied, h.begin - copied));
    out += h.replacement;
    copied = h.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace talvora_offline_lib::analysis
