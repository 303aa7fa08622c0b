#pragma once
// Putting codes into a transcript: replacing UTF-16 ranges of a segment text and finding where a
// segment's words stand in its text. The outputs hide through export/redaction_step, which places
// words by these spans, never by their times; the personal-data registry shares the splice.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/word.hpp"

namespace talvora_offline_lib::pii {

using transcript::Word;

// The text with the UTF-16 range [start, end) replaced. Each offset becomes the first character
// boundary with at least that many UTF-16 units before it (the end of the text when it reaches
// past it). An empty or reversed range, or an empty text, gives the text unchanged. Never fails.
std::string splice_utf16_range(std::string_view text, std::int64_t start, std::int64_t end,
                               std::string_view replacement);

// The UTF-16 range of the text that splice_utf16_range(text, start, end, ...) replaces, after it
// moved the offsets to character boundaries inside the text; none when it changes nothing.
struct UnitRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
std::optional<UnitRange> spliced_range(std::string_view text, std::int64_t start, std::int64_t end);

// Where one word of a segment stands in the segment's text.
struct WordSpan {
  std::int64_t start = 0;  // UTF-16 code units, end exclusive
  std::int64_t end = 0;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  bool operator==(const WordSpan&) const = default;
};

// Locates the words in order, each searched forward from the end of the previous one found: the
// word trimmed of white space exactly, then ignoring case, then without its trailing characters
// that are neither letters nor digits, exactly and then ignoring case. The span starts where the
// match starts and is as long as the whole trimmed word (in characters), never past the text's end.
// Empty and unfound words give no span and do not move the search.
std::vector<WordSpan> find_whole_word_literals(std::string_view text, std::span<const Word> words);

// find_whole_word_literals with the index in `words` of each word found.
struct LocatedWord {
  std::size_t index = 0;
  WordSpan span;
};
std::vector<LocatedWord> locate_words_in_text(std::string_view text, std::span<const Word> words);

// A code to put in place of one mention: its text, UTF-16 range and time range.
struct CodeReplacement {
  std::string text;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const CodeReplacement&) const = default;
};

// Highest start offset first, so splicing in this order keeps the offsets still to come valid.
// Stable.
void sort_code_replacements_by_start_desc(std::vector<CodeReplacement>& replacements);

}  // namespace talvora_offline_lib::pii
