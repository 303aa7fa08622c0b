// Hesitation fillers taken out of recognised segments.
#include <gtest/gtest.h>

#include "pipeline/text_rules.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using talvora_offline_lib::pipeline::stt::TranscribedChunk;
using talvora_offline_lib::pipeline::stt::Word;

TranscribedChunk segment_of(std::vector<std::string> words, std::string text = "") {
  TranscribedChunk c;
  double t = 1.0;
  for (auto& w : words) {
    c.words.push_back(Word{w, t, t + 0.4, 0.9});
    t += 0.5;
  }
  c.start = 0.5;
  c.end = t + 1.0;
  c.text = text.empty() ? "original text" : text;
  return c;
}

TEST(StripFillerWords, RemovesFillersAndRebuildsTheSegment) {
  // "Um" opens the segment: English drops it and passes its capital on.
  auto out = strip_filler_words({segment_of({"Um", "so", "we", "start"})}, "en");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "So we start");
  ASSERT_EQ(out[0].words.size(), 3u);
  EXPECT_EQ(out[0].words[0].word, "So");
  EXPECT_DOUBLE_EQ(out[0].start, 1.5);
  EXPECT_DOUBLE_EQ(out[0].end, 2.9);

  // Only English counts "um" as a filler: elsewhere the segment is untouched.
  const auto german = segment_of({"Um", "so", "we", "start"});
  EXPECT_EQ(strip_filler_words({german}, "de"), std::vector<TranscribedChunk>{german});

  // Nothing but fillers: the segment goes.
  EXPECT_TRUE(strip_filler_words({segment_of({"uh,", "UH"})}, "de").empty());

  // A filler in the middle goes, and text that was only in the segment text is lost.
  out = strip_filler_words({segment_of({"well", "uh", "yes."}, "well — uh, yes.")}, "en");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "well yes.");

  // Near misses stay fillers of nobody.
  for (const char* word : {"uhm", "uh,,", " uh", "huh"}) {
    const auto kept = segment_of({word, "fine"});
    EXPECT_EQ(strip_filler_words({kept}, "en"), std::vector<TranscribedChunk>{kept}) << word;
  }
}

TEST(UpperFirstCharacter, UsesTheFullMapping) {
  EXPECT_EQ(upper_first_character("so"), "So");
  EXPECT_EQ(upper_first_character("\u00DFe"), "SSe");
  EXPECT_EQ(upper_first_character("\u00E9t\u00E9"), "\u00C9t\u00E9");
  EXPECT_EQ(upper_first_character(""), "");
}

TEST(AppendWithSpace, NoSpaceBetweenChineseOrJapaneseCharacters) {
  struct Case {
    std::string text;
    std::string piece;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"\u65E5\u672C", "\u3067\u3059", "\u65E5\u672C\u3067\u3059"},
                                         {"\u65E5\u672C", "yes", "\u65E5\u672C yes"},
                                         {"yes", "\u3067\u3059", "yes \u3067\u3059"},
                                         {"\uD55C\uAD6D", "\uC5B4", "\uD55C\uAD6D \uC5B4"},
                                         {"", "a", "a"},
                                         {"a", "", "a"}}) {
    std::string t = c.text;
    append_with_space(t, c.piece);
    EXPECT_EQ(t, c.expected) << c.text << "+" << c.piece;
  }
}

}  // namespace
