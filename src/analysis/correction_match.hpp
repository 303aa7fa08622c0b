#pragma once
// Applying one accepted correction to a text: every occurrence of `original`, found literally and
// case-insensitively (Unicode simple case folding), standing as a whole word, is replaced by the
// correction with the occurrence's letter case carried over. Runs in O(text x original) without a
// regular-expression engine.
//
// "Whole word" is asserted only on the sides of `original` that are word characters (Unicode \w:
// alphabetic, marks, decimal digits, connector punctuation, join controls): "colour" does not match
// inside "colours", while "approx." matches before a space or at the end of the text, since nothing
// can follow a full stop as part of the same word.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::analysis {

bool is_word_char(char32_t c);

// The replacement for one occurrence `matched`: `correction` in capitals after an all-capitals
// occurrence, with a capital first letter after a capitalised one, unchanged otherwise.
std::string adapt_correction_case(std::string_view matched, std::string_view correction);

// One occurrence: bytes [begin, end) of the text and what replaces them.
struct CorrectionHit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement;
};

// The occurrences, left to right, without overlaps.
std::vector<CorrectionHit> find_correction_hits(std::string_view text, std::string_view original,
                                                std::string_view correction);

// `text` with every occurrence replaced, left to right, without overlaps; `correction` is inserted
// literally. Text between occurrences is copied byte for byte.
std::string replace_correction(std::string_view text, std::string_view original, std::string_view correction);

}  // namespace talvora_offline_lib::analysis
