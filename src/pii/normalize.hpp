#pragma once
// The one normalisation and word tokenizer every comparison of personal-data text goes through.
// Offsets are UTF-16 code units; character counts are code points. The front end repeats both
// rules for its highlights, so they must stay exactly as documented here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pii/recompose.hpp"

namespace talvora_offline_lib::pii {

// NFKC, per-character full lower-casing, NFD without marks, white space collapsed
// (recompose_unicode_string). "  Zoë   Ünal " -> "zoe unal". Never fails.
inline std::string normalize_surface(std::string_view text) { return recompose_unicode_string(text); }

struct WordToken {
  std::string text;  // as it stands in the text
  std::string norm;  // normalize_surface(text)
  std::uint64_t start = 0;  // UTF-16 code units
  std::uint64_t end = 0;
  bool operator==(const WordToken&) const = default;
};

// Word segments by the default Unicode word-boundary rules that hold a letter or digit, in text
// order. A segment whose first apostrophe (' ’ ʼ) follows one to four letters and precedes at
// least two characters splits in two around it ("l'Anvers" -> "l", "Anvers"; "Jan's" stays).
std::vector<WordToken> tokenize_words(std::string_view text);

// Number of code points.
std::size_t char_count(std::string_view text);

}  // namespace talvora_offline_lib::pii
