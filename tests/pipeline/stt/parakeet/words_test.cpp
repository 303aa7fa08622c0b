// Parakeet word assembly: token groups to timed words, words to sentences.
#include <gtest/gtest.h>

#include "pipeline/stt/parakeet/words.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
using namespace talvora_offline_lib::pipeline::stt::parakeet;

ParakeetToken t(std::string text, std::uint64_t frame, std::uint64_t duration, float confidence = 0.5f) {
  return ParakeetToken{std::move(text), frame, duration, confidence};
}

TEST(ParakeetWords, PunctuationDoesNotStretchOrDiluteAWord) {
  const std::vector<ParakeetToken> tokens = {t(" hello", 10, 3, 0.9f), t(",", 14, 1, 0.1f)};
  const auto words = group_piece_words(tokens, 24.0);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].word, "hello,");
  EXPECT_DOUBLE_EQ(words[0].start, 24.0 + 10 * 0.08);
  EXPECT_DOUBLE_EQ(words[0].end, 24.0 + 13 * 0.08);
  EXPECT_NEAR(*words[0].confidence, 0.9, 1e-6);
}

TEST(ParakeetWords, GroupingRules) {
  // Only punctuation: every piece counts.
  auto punct = parakeet_words(std::vector<ParakeetToken>{t("?", 1, 1, 0.2f), t("!", 2, 2, 0.4f)}, 0.0);
  ASSERT_TRUE(punct);
  EXPECT_NEAR(*punct->confidence, 0.3, 1e-6);
  EXPECT_DOUBLE_EQ(punct->end, 4 * 0.08);
  // A one-token word with duration 0 ends where it starts.
  auto flat = parakeet_words(std::vector<ParakeetToken>{t(" a", 5, 0)}, 0.0);
  ASSERT_TRUE(flat);
  EXPECT_DOUBLE_EQ(flat->start, flat->end);
  // The start comes from the first piece with text.
  auto lead = parakeet_words(std::vector<ParakeetToken>{t(" ", 3, 1), t("x", 7, 1)}, 0.0);
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->word, "x");
  EXPECT_DOUBLE_EQ(lead->start, 7 * 0.08);
  EXPECT_FALSE(parakeet_words(std::vector<ParakeetToken>{t(" ", 3, 1)}, 0.0));
  EXPECT_FALSE(parakeet_words(std::vector<ParakeetToken>{}, 0.0));

  // Unmarked pieces (CJK) run on until the next marked piece; a piece's first token starts a word.
  const std::vector<ParakeetToken> cjk = {t("日本", 0, 1), t("語", 1, 1), t(" ok", 2, 1), t("go", 3, 1)};
  const auto words = group_piece_words(cjk, 0.0);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "日本語");
  EXPECT_EQ(words[1].word, "okgo");
}

TEST(ParakeetWords, SentencesCloseOnFinalPunctuationAcrossPieces) {
  std::vector<Word> words;
  for (const char* w : {"One", "two.", "Three...", "Four?", "\"Five.\"", "Six。", "seven"})
    words.push_back(Word{w, static_cast<double>(words.size()), static_cast<double>(words.size()) + 0.5, 1.0});
  const auto chunks = group_sentences(words);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].text, "One two.");
  EXPECT_DOUBLE_EQ(chunks[0].start, 0.0);
  EXPECT_DOUBLE_EQ(chunks[0].end, 1.5);
  EXPECT_EQ(chunks[1].text, "Three...");
  EXPECT_EQ(chunks[2].text, "Four?");
  EXPECT_EQ(chunks[3].text, "\"Five.\" Six。 seven");  // a closing quote or a CJK stop does not close
  EXPECT_TRUE(group_sentences({}).empty());
}

}  // namespace
