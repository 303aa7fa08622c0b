// Putting codes into segment texts and word lists, and finding the words in the text.
#include <gtest/gtest.h>

#include "pii/code_splice.hpp"

namespace {

namespace pii = talvora_offline_lib::pii;
using pii::Word;

TEST(SpliceUtf16Range, ReplacesByUtf16OffsetsOnCharacterBoundaries) {
  const struct {
    const char* text;
    std::int64_t start, end;
    const char* expected;
  } cases[] = {
      {"Call 555 0100 today", 5, 13, "Call [X] today"},
      {"Call", 0, 4, "[X]"},
      {"Call", 2, 2, "Call"},          // empty
      {"Call", 3, 1, "Call"},          // reversed
      {"", 0, 3, ""},                  // empty text
      {"Call", 2, 99, "Ca[X]"},        // past the end counts as the end
      {"Call", 9, 12, "Call"},         // wholly past the end
      {"Call", -3, 1, "[X]all"},       // before the start counts as the start
      {"\u00e9t\u00e9 x", 2, 3, "\u00e9t[X] x"},           // two-byte characters count one unit
      {"\U0001F600ab", 2, 3, "\U0001F600[X]b"},             // an astral character counts two
      {"\U0001F600ab", 1, 3, "\U0001F600[X]b"},             // an offset inside it moves past it
      {"a\U0001F600b", 1, 2, "a[X]b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pii::splice_utf16_range(c.text, c.start, c.end, "[X]"), c.expected) << c.text << " " << c.start;
  }
}

TEST(FindWholeWordLiterals, LocatesWordsInOrderInTheText) {
  const std::vector<Word> words = {{" Hello,", 0.0, 0.5, 1.0}, {"WORLD", 0.5, 1.0, 1.0}, {"", 1.0, 1.1, 1.0},
                                   {"missing", 1.1, 1.2, 1.0}, {"again!?", 1.2, 1.5, 1.0}, {"Straße", 1.5, 2.0, 1.0},
                                   {"\U0001F600x", 2.0, 2.5, 1.0}};
  const std::string text = "\u00e9 hello world; Again. STRASSE stra\u00dfe \U0001F600x";
  const auto spans = pii::find_whole_word_literals(text, words);
  EXPECT_EQ(spans, (std::vector<pii::WordSpan>{{2, 8, 0.0, 0.5},      // shortened, ignoring case; as long as "Hello,"
                                                {8, 13, 0.5, 1.0},    // ignoring case
                                                {15, 22, 1.2, 1.5},   // shortened; as long as "again!?"
                                                {30, 36, 1.5, 2.0},   // ignoring case; sharp s is not SS
                                                {37, 40, 2.0, 2.5}}));
  // A word found without its trailing full stop still spans its whole length, and the next is
  // searched after it.
  const std::vector<Word> names = {{"Peter.", 0, 1, 1.0}, {"Anna", 1, 2, 1.0}};
  EXPECT_EQ(pii::find_whole_word_literals("Peter, Anna", names), (std::vector<pii::WordSpan>{{0, 6, 0, 1}, {7, 11, 1, 2}}));
  // ... but never past the end of the text.
  const std::vector<Word> last = {{"Anna!!", 0, 1, 1.0}};
  EXPECT_EQ(pii::find_whole_word_literals("x Anna", last), (std::vector<pii::WordSpan>{{2, 6, 0, 1}}));
  // The search moves forward: a word found earlier is not found again behind the position.
  const std::vector<Word> twice = {{"b", 0, 1, 1.0}, {"a", 1, 2, 1.0}, {"b", 2, 3, 1.0}};
  EXPECT_EQ(pii::find_whole_word_literals("a b", twice), (std::vector<pii::WordSpan>{{2, 3, 0, 1}}));
}

TEST(SortCodeReplacements, StableByStartOffsetDescending) {
  std::vector<pii::CodeReplacement> r = {{"a", 5, 6, 300, 0}, {"b", 9, 10, 100, 0}, {"c", 5, 7, 100, 0},
                                         {"d", 1, 2, 200, 0}};
  pii::sort_code_replacements_by_start_desc(r);
  std::string order;
  for (const auto& x : r) order += x.text;
  EXPECT_EQ(order, "bacd");
}

}  // namespace
