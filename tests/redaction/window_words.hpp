#pragma once
// The transcript editor's word bookkeeping (ui/src/features/editing/realign.ts), line for line, so
// the walks send the words, times and highlight offsets the window sends: stored words read against
// a text, old timings realigned to a new text, the halves of a split and the words of a merge.
// Texts are UTF-16, as the editor's offsets are. The CJK token rule is left out: no walk text has
// CJK characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redaction_test {

std::u16string utf16(std::string_view utf8);
std::string utf8(std::u16string_view text);

struct EditorWord {
  std::u16string text;
  double start = 0;
  double end = 0;
  std::int64_t char_start = 0;
  std::int64_t char_end = 0;
  std::optional<double> confidence;  // none for typed words
};

struct Token {
  std::u16string text;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

std::vector<Token> tokenize(std::u16string_view text);
bool is_space(char16_t c);
// The joiner put between two paragraphs' texts: a blank unless either side has white space at the seam.
std::u16string joiner(std::u16string_view a, std::u16string_view b);

std::vector<EditorWord> read_stored_words(const std::string& words_json, std::u16string_view text);
std::string words_json(const std::vector<EditorWord>& words);
std::vector<EditorWord> with_offsets(const std::vector<EditorWord>& words, std::u16string_view text);
std::vector<EditorWord> realign(const std::vector<EditorWord>& old, std::u16string_view text,
                                std::optional<double> prev_end, std::optional<double> next_start);

struct SplitWords {
  std::vector<EditorWord> left, right;
  double left_end = 0;
  double right_start = 0;
};
SplitWords split_words(const std::vector<EditorWord>& old, std::u16string_view text, std::int64_t offset,
                       double span_start, double span_end, std::optional<double> prev_end,
                       std::optional<double> next_start);
std::vector<EditorWord> merge_words(const std::vector<EditorWord>& left_old, std::u16string_view left_text,
                                    const std::vector<EditorWord>& right_old, std::u16string_view right_text,
                                    std::u16string_view merged, std::optional<double> prev_end,
                                    std::optional<double> next_start);

// A highlight's character range in a paragraph.
struct Span {
  std::int64_t id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Span&) const = default;
};
// Highlights after `n` characters were inserted at `o`.
std::vector<Span> shift_for_insert(const std::vector<Span>& list, std::int64_t o, std::int64_t n);
// Highlights after [o, o+n) was removed; those that shrink to nothing are left out.
std::vector<Span> shift_for_remove(const std::vector<Span>& list, std::int64_t o, std::int64_t n);

}  // namespace redaction_test
