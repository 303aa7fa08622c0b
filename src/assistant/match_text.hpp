#pragma once
// The comparison form of transcript words: normalize_for_match folds case, apostrophes, thousands
// separators, dotted acronyms, contractions, titles, numbers up to 9999 and fillers away, in English,
// Dutch, German and French (other languages get only the language-free steps). Also the spelled
// numbers, their per-language word sets, and the word-level edit distance and alignment.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvora_offline_lib::assistant {

using Tokens = std::vector<std::string>;

// Non-empty lower-case tokens without white space; empty for empty, punctuation-only or
// filler-only text. Never fails.
Tokens normalize_for_match(std::string_view text, std::string_view language);

// The spelled form of 0..9999 in "en", "nl", "de" or "fr" (before folding); none otherwise.
std::optional<std::string> number_to_words(std::string_view language, unsigned n);

// Per language ("nl", "en", "de", "fr"), the words of spelled numbers and the scale words, without
// the words that are also articles or conjunctions. Built once, then shared read-only.
using NumberWordTables = std::unordered_map<std::string, std::unordered_set<std::string>>;
const NumberWordTables& number_word_tables();

// NFC, lower case, everything but letters, digits, white space and ' becomes a space, white space
// collapsed to single spaces.
std::string fold_text(std::string_view text);
// NFD without the combining marks.
std::string strip_accents(std::string_view word);

// Least whole-token insertions, deletions and substitutions turning `a` into `b`.
std::size_t word_edit_distance(const Tokens& a, const Tokens& b);

// One step of an alignment: a pair of positions, or a token of one list without partner.
struct AlignStep {
  std::optional<std::size_t> first;
  std::optional<std::size_t> second;
  bool operator==(const AlignStep&) const = default;
};
// The cheapest alignment from the start of both lists; on equal costs a pairing wins over a token
// of `a` alone, and both over a token of `b` alone.
std::vector<AlignStep> align_words(const Tokens& a, const Tokens& b);

// Letter, digit (Nd, Nl, No) or underscore.
bool is_word_char(char32_t c);

}  // namespace talvora_offline_lib::assistant
