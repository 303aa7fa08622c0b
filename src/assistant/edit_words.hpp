#pragma once
// Transcript words as the assistant's edits address them: a segment's text cut into numbered words
// (white space separates, CJK characters start words of their own), each with the time and
// confidence of the stored words it overlaps; finding a run of words near a remembered number;
// replacing a run of words in the text and the word list together; and writing the segment back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/conn.hpp"
#include "editing/highlight_shift.hpp"
#include "transcript/word.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::assistant {

struct EditWord {
  std::string text;  // as written in the segment text
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> confidence;
};

std::vector<std::pair<std::size_t, std::size_t>> edit_word_spans(std::string_view text);
std::vector<std::string> split_words(std::string_view text);
// One space between words, none between two CJK characters; empty words are skipped.
std::string join_edit_words(const std::vector<std::string>& words);

// The words of the text with the timings of the stored words (words JSON) that overlap them; words
// no stored word times take the time around them, bounded by the segment's start and end.
std::vector<EditWord> split_edit_words(std::string_view text, std::string_view words_json, double segment_start,
                                       double segment_end);

// Per word, its normalize_for_match tokens joined by spaces.
std::vector<std::string> normalize_words(const std::vector<std::string>& words, std::string_view language);

// The position of `needle` in `words` nearest the hint (the earlier of two equally near ones):
// exact matches first, normalised ones only when there is no exact one.
std::optional<std::size_t> locate_words_near(const std::vector<std::string>& words,
                                             const std::vector<std::string>& needle, std::size_t hint,
                                             std::string_view language);

struct Spliced {
  std::string text;
  std::vector<transcript::Word> words;
};
// Replaces words [first, end) (first < end <= word count) by `new_words`: one-for-one replacements
// keep the timings, otherwise the run's time is shared out equally; new words have no confidence.
Spliced splice_edit_words(std::string_view text, const std::vector<EditWord>& words, std::size_t first,
                          std::size_t end, const std::vector<std::string>& new_words);

// The compact words JSON ("[]" when it cannot be written); confidences that are not finite as null.
std::string words_to_json(std::vector<transcript::Word> words);

std::vector<transcript::Word> to_words(const std::vector<EditWord>& words);

// Writes an assistant's change of the segment's text and words through editing::write_segment_text
// (its highlights and redactions follow the difference between the stored text and `text`);
// answers the new version. Runs in the caller's transaction, if any. Errors: write_segment_text's.
Result<std::int64_t> write_assistant_text(db::Conn& conn, std::string_view job_id, std::int64_t segment_id,
                                          std::string_view text, std::string_view words_json);

}  // namespace talvora_offline_lib::assistant
