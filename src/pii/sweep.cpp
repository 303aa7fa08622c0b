/*
 * Finds the places in a text where the forms of the entities occur. build_sweep_index splits each
 * form into normalized words and files it under its first word; sweep_segment then walks the words
 * of a text, collects the forms filed under the current word and keeps the best match. A match is
 * cut to the form without its ending, numbered, rated and checked against the user's decisions,
 * and the walk goes on behind it. Positions are in UTF-16 units while the strings are UTF-8, so
 * the helpers convert between the two.
 */
#include "pii/sweep.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <optional>

#include "pii/normalize.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pii {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The first `chars` code points of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < s.size() && n < chars; ++n) {
    // Steps over the lead byte and then the continuation bytes (binary 10xxxxxx), so a character
    // is never cut in two.
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return s.substr(0, at);
}

// The UTF-16 units [start, end) of a text, decoded back to UTF-8.
std::string utf16_slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
  std::uint64_t unit = 0;
  std::size_t begin_byte = text.size();
  std::size_t end_byte = text.size();
  for (std::size_t i = 0; i < text.size();) {
    // The text size serves as the mark for "not reached yet". In a text of one four-byte character
    // and "a", units 2 to 3 begin at byte 4 and give "a".
    if (unit == start && begin_byte == text.size()) begin_byte = i;
    if (unit >= end) {
      end_byte = i;
      break;
    }
    const auto d = util::text::first_code_point(text.substr(i));
    unit += d.cp > 0xFFFF ? 2 : 1;
    // Advances at least one byte even if the decoder reports a length of 0, so the loop ends.
    i += std::max<std::size_t>(1, d.len);
  }
  if (begin_byte > end_byte) return {};
  return std::string(text.substr(begin_byte, end_byte - begin_byte));
}

// strip_possessive without a copy: the stem is a view into `norm`.
std::pair<std::string_view, std::size_t> strip_possessive_view(std::string_view norm) {
  static constexpr std::pair<std::string_view, std::size_t> kEndings[] = {
      {"'s", 2}, {"\u2019s", 2}, {"\u02BCs", 2}, {"'", 1}, {"\u2019", 1}};
  for (const auto& [ending, chars] : kEndings) {
    if (ends_with(norm, ending) && norm.size() > ending.size()) return {norm.substr(0, norm.size() - ending.size()), chars};
  }
  return {norm, 0};
}

// A match found at one word: the position in index.entries, and whether the last word was equal or
// only began with the wanted one.
struct Match {
  std::size_t entry = 0;
  bool exact = false;
};

}  // namespace

SweepIndex build_sweep_index(std::span<const PiiEntity> entities) {
  SweepIndex index;
  for (const PiiEntity& e : entities) {
    // Forms of an excluded entity never enter the index, so they cannot win a match over another
    // entity's form either.
    if (e.status == EntityStatus::excluded) continue;
    for (const Variant& v : e.variants) {
      const auto tokens = tokenize_words(v.text);
      // Each entry thus has at least one word, which front() below and the advance in
      // sweep_segment depend on.
      if (tokens.empty()) continue;
      SweepEntry entry;
      entry.entity_id = e.id;
      for (const auto& t : tokens) entry.tokens.push_back(t.norm);
      entry.sweep_safe = v.sweep_safe;
      const auto first = util::text::first_code_point(v.text);
      entry.capitalized = u_hasBinaryProperty(static_cast<UChar32>(first.cp), UCHAR_UPPERCASE) != 0;
      // What stands before the first word of the form, such as a leading sign, is not part of any
      // token and is kept apart for the comparison in sweep_segment.
      entry.lead_units = tokens.front().start;
      if (entry.lead_units > 0) entry.lead = utf16_slice(v.text, 0, entry.lead_units);
      // The current size is the position the entry is about to get. Positions stay valid as the
      // vector grows, and the key is read before the entry is moved.
      index.by_first[entry.tokens.front()].push_back(index.entries.size());
      index.entries.push_back(std::move(entry));
    }
  }
  return index;
}

std::pair<std::string, std::size_t> strip_possessive(std::string_view norm) {
  const auto [stem, k] = strip_possessive_view(norm);
  return {std::string(stem), k};
}

// Gives the UTF-16 length of the start of the original word that yields at least n normalized
// characters. Each code point is normalized on its own because its normalized form may differ in
// length; for a plain word such as "Annas" and n = 4 the result is 4.
std::uint64_t prefix_utf16_len(std::string_view token, std::size_t n) {
  std::size_t total = 0;
  std::uint64_t units = 0;
  while (!token.empty()) {
    if (total >= n) break;
    const auto d = util::text::first_code_point(token);
    const std::size_t len = std::max<std::size_t>(1, d.len);
    total += char_count(normalize_surface(token.substr(0, len)));
    units += d.cp > 0xFFFF ? 2 : 1;
    token.remove_prefix(len);
  }
  return units;
}

std::vector<PiiOccurrence> sweep_segment(const SweepIndex& index, std::string_view text,
                                         std::span<const OccurrenceOverride> overrides) {
  std::vector<PiiOccurrence> out;
  if (index.entries.empty() || text.empty()) return out;
  const std::vector<WordToken> tokens = tokenize_words(text);
  std::vector<std::string_view> stems;  // views into the tokens' norms
  std::vector<std::size_t> stripped;
  stems.reserve(tokens.size());
  stripped.reserve(tokens.size());
  for (const auto& t : tokens) {
    const auto [stem, k] = strip_possessive_view(t.norm);
    stems.push_back(stem);
    stripped.push_back(k);
  }
  std::map<std::pair<std::string, std::string>, std::uint64_t> ordinals;

  // Gives true when all words are equal, false when the last one only carries a short ending, and
  // nothing when the form does not match at p.
  const auto test = [&](const SweepEntry& e, std::size_t p) -> std::optional<bool> {
    const std::size_t n = e.tokens.size();
    if (p + n > tokens.size()) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view stem = stems[p + i];
      const std::string_view want = e.tokens[i];
      if (stem == want) continue;
      if (i + 1 != n) return std::nullopt;
      const std::size_t want_chars = char_count(want);
      // An ending of up to three characters is accepted after a word of at least four: "annas"
      // matches "anna", but "annabella" is five characters longer and does not.
      if (want_chars >= 4 && stem.starts_with(want) && char_count(stem) <= want_chars + 3) return false;
      return std::nullopt;
    }
    return true;
  };

  std::vector<std::size_t> candidates;
  std::size_t p = 0;
  while (p < tokens.size()) {
    const std::string_view stem = stems[p];
    candidates.clear();
    if (const auto it = index.by_first.find(stem); it != index.by_first.end()) {
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
    const std::size_t h = char_count(stem);
    // A one-word form with an ending is filed under a shorter key, so the beginnings of the stem
    // are looked up too: lengths 5 and 4 for a stem of six characters, 8 to 6 for one of nine.
    // These limits must agree with those in `test`, or matches are missed.
    if (h > 4) {
      const std::size_t low = std::max<std::size_t>(h - 3, 4);
      for (std::size_t len = h - 1; len >= low; --len) {
        const auto it = index.by_first.find(first_chars(stem, len));
        if (it != index.by_first.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
      }
    }
    std::optional<Match> best;
    for (const std::size_t c : candidates) {
      const auto kind = test(index.entries[c], p);
      if (!kind) continue;
      if (!best) {
        best = Match{c, *kind};
        continue;
      }
      const std::size_t best_n = index.entries[best->entry].tokens.size();
      const std::size_t n = index.entries[c].tokens.size();
      // More words win, then an exact match over one with an ending; otherwise the earlier
      // candidate stays. "Anna Smith" thus beats "Anna" at the same word.
      if (n > best_n || (n == best_n && *kind && !best->exact)) best = Match{c, *kind};
    }
    if (!best) {
      ++p;
      continue;
    }
    const SweepEntry& e = index.entries[best->entry];
    const std::size_t n = e.tokens.size();
    const WordToken& last = tokens[p + n - 1];
    PiiOccurrence occ;
    occ.entity_id = e.entity_id;
    std::uint64_t start = tokens[p].start;
    // Takes the leading characters in only if the text has exactly the same ones there and they do
    // not reach into the previous word. Comparing before subtracting keeps the unsigned value from
    // wrapping.
    if (e.lead_units > 0 && start >= e.lead_units && start - e.lead_units >= (p > 0 ? tokens[p - 1].end : 0) &&
        utf16_slice(text, start - e.lead_units, start) == e.lead) {
      start -= e.lead_units;
    }
    occ.start = static_cast<std::int64_t>(start);
    std::uint64_t end = last.end;
    if (best->exact) {
      const std::size_t k = stripped[p + n - 1];
      // Leaves the possessive ending out of the span: "anna's" has 6 characters with 2 stripped,
      // so the span covers the first 4.
      if (k > 0) end = last.start + prefix_utf16_len(last.text, char_count(last.norm) - k);
    } else {
      end = last.start + prefix_utf16_len(last.text, char_count(e.tokens.back()));
    }
    occ.end = static_cast<std::int64_t>(end);
    occ.surface = utf16_slice(text, start, end);
    occ.surface_norm = normalize_surface(occ.surface);
    // Numbers the occurrences of the same entity and norm from 0 within this text. The count also
    // advances for an occurrence that is excluded below, so decisions do not shift the ordinals of
    // later ones.
    occ.ordinal = static_cast<std::int64_t>(ordinals[{occ.entity_id, occ.surface_norm}]++);
    // The order of the tests sets the precedence: an unsafe form first, then a capitalized form
    // written in lower case, and only then exact or suffix.
    if (!e.sweep_safe) {
      occ.confidence = OccurrenceConfidence::unsafe_form;
    } else {
      const auto first = util::text::first_code_point(tokens[p].text);
      const bool lower = u_hasBinaryProperty(static_cast<UChar32>(first.cp), UCHAR_LOWERCASE) != 0;
      if (e.capitalized && lower) {
        occ.confidence = OccurrenceConfidence::lowercased;
      } else {
        occ.confidence = best->exact ? OccurrenceConfidence::exact : OccurrenceConfidence::suffix;
      }
    }
    bool excluded = false;
    // Only the first decision that matches entity, norm and ordinal counts. An include lifts a
    // weaker confidence to exact and marks it accepted; an occurrence that is already exact stays
    // as it was.
    for (const OccurrenceOverride& o : overrides) {
      if (o.entity_id != occ.entity_id || o.surface_norm != occ.surface_norm || o.ordinal != occ.ordinal) continue;
      if (o.decision == OverrideDecision::exclude) {
        excluded = true;
      } else if (occ.confidence != OccurrenceConfidence::exact) {
        occ.confidence = OccurrenceConfidence::exact;
        occ.accepted = true;
      }
      break;
    }
    if (!excluded) out.push_back(std::move(occ));
    // Skips the matched words even when the occurrence was excluded, so a shorter form does not
    // turn up inside it.
    p += n;
  }
  return out;
}

}  // namespace talvora_offline_lib::pii
