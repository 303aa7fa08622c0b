// Text rules shared by the engines: joining chunk texts, the tuning-variable forms and the
// hallucination filter.
#include <gtest/gtest.h>

#include <cmath>

#include "support/env_guard.hpp"
#include "pipeline/stt/hallucination_filter.hpp"
#include "pipeline/stt/transcript.hpp"
#include "pipeline/stt/tuning.hpp"
#include "util/text.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
namespace util = talvora_offline_lib::util;

// These tests fix the exact results of the text rules: joining pieces, parsing tuning values,
// repairing and trimming UTF-8, and dropping known phrases that were heard with low confidence.
// The tuning and filter tests change process-wide environment variables through an EnvGuard. The
// filter picks up those variables anew on each call, so one test can step through several
// settings, and a value set earlier still applies until it is replaced.
TEST(AppendWithSpace, SpacesExceptBetweenCjkCharacters) {
  struct Case {
    std::string text, piece, expected;
  };
  const Case cases[] = {
      {"", "hello", "hello"},
      {"hello", "", "hello"},
      {"hello", "world", "hello world"},
      {"日本", "語です", "日本語です"},  // kanji then kanji
      {"日本", "word", "日本 word"},
      {"word", "日本", "word 日本"},
      {"한국", "어", "한국 어"},        // Hangul is not joined
      {"end.", " lead", "end.  lead"},  // the piece is not trimmed
  };
  for (const auto& c : cases) {
    // Joined in a copy, since the call changes its first argument and the failure message needs
    // the original.
    std::string t = c.text;
    append_with_space(t, c.piece);
    EXPECT_EQ(t, c.expected) << c.text << " + " << c.piece;
  }
}

TEST(Tuning, ValueFormsAreStrict) {
  EXPECT_EQ(tuning::parse_u64("3"), 3u);
  EXPECT_EQ(tuning::parse_u64("+3"), 3u);
  EXPECT_EQ(tuning::parse_u64("0"), 0u);
  // One leading plus is the only extra accepted; blanks are not trimmed, so "3 " fails rather than
  // reading as 3.
  for (const char* bad : {"-1", "3 ", " 3", "", "+", "++3", "3.0", "x"}) EXPECT_FALSE(tuning::parse_u64(bad)) << bad;

  EXPECT_EQ(tuning::parse_f64("-0.8"), -0.8);
  EXPECT_EQ(tuning::parse_f64("+2"), 2.0);
  EXPECT_EQ(tuning::parse_f64("1e-3"), 1e-3);
  // Infinity and NaN count as valid numbers here, so code using the parsed value has to expect
  // them.
  EXPECT_TRUE(std::isinf(*tuning::parse_f64("inf")));
  EXPECT_TRUE(std::isnan(*tuning::parse_f64("NaN")));
  for (const char* bad : {"0.5 ", " 0.5", "", "abc", "0x10", "+-1"}) EXPECT_FALSE(tuning::parse_f64(bad)) << bad;

  // Only "0" and "false" in any case switch off. Everything else switches on, including "no",
  // "off" and an empty value.
  for (const char* off : {"false", "FALSE", "False", "0"}) EXPECT_FALSE(tuning::parse_switch(off)) << off;
  for (const char* on : {"", "no", "off", "00", "true", " false"}) EXPECT_TRUE(tuning::parse_switch(on)) << on;
}

TEST(Tuning, UnsetOrNonUtf8KeepsTheDefault) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_TEST_KNOB");
  EXPECT_TRUE(tuning::read_switch("TALVORA_TEST_KNOB", true));
  EXPECT_FALSE(tuning::read_f64("TALVORA_TEST_KNOB"));
  env.set("TALVORA_TEST_KNOB", "\xff");
  // The byte 0xFF can't occur in UTF-8, so the value is treated as unset. The default of false
  // shows this: any readable text but "0" or "false" would have given true.
  EXPECT_FALSE(tuning::read_switch("TALVORA_TEST_KNOB", false));
  env.set("TALVORA_TEST_KNOB", "0");
  EXPECT_FALSE(tuning::read_switch("TALVORA_TEST_KNOB", true));
}

TEST(TextHelpers, LossyUtf8AndTrim) {
  // The literal is split because a hex escape takes in every hex digit after it: "\xffc" would be
  // read as one escape.
  EXPECT_EQ(util::text::utf8_lossy("ab\xff"
                             "c"),
            "ab\xEF\xBF\xBD"
            "c");
  // A cut three-byte sequence is one replacement, not two.
  EXPECT_EQ(util::text::utf8_lossy("\xE6\x97"
                             "x"),
            "\xEF\xBF\xBD"
            "x");
  // E6 opens a three-byte sequence, so E6 97 could still be completed by one more byte. E6
  // followed by "x" can't be, whatever comes next.
  EXPECT_TRUE(util::text::is_incomplete_sequence("\xE6\x97"));
  EXPECT_FALSE(
      util::text::is_incomplete_sequence("\xE6"
                                   "x"));
  EXPECT_EQ(util::text::trim("\u3000 hi\u00A0\n"), "hi");
}

// Words differ only in their confidence; an empty list gives a chunk without words.
TranscribedChunk chunk(std::string text, std::vector<std::optional<double>> confidences) {
  TranscribedChunk c;
  c.text = std::move(text);
  for (auto conf : confidences) c.words.push_back(Word{"w", 0.0, 0.1, conf});
  return c;
}

TEST(HallucinationFilter, NormalisesTextToThePhraseForm) {
  EXPECT_EQ(normalize_for_hallucination_match("Thanks for watching!"), "thanks for watching");
  EXPECT_EQ(normalize_for_hallucination_match("  THANKS,   for  watching "), "thanks for watching");
  // Punctuation between words turns into a space, while a mark at the end leaves nothing behind.
  EXPECT_EQ(normalize_for_hallucination_match("TV-Gelderland"), "tv gelderland");
  EXPECT_EQ(normalize_for_hallucination_match("Subtitles by the Amara.org community"),
            "subtitles by the amara org community");
  // The last capital sigma becomes σ, not the word-final ς that a context-aware lower-casing would
  // give.
  EXPECT_EQ(normalize_for_hallucination_match("ΣΊΣΥΦΟΣ 42"), "σίσυφοσ 42");  // context-free lower-casing
}

TEST(HallucinationFilter, DropsKnownPhrasesBelowTheConfidenceGate) {
  talvora_test::EnvGuard env;
  // Both variables are cleared so that the defaults apply whatever the test run inherited: filter
  // on, gate at 0.6.
  env.unset("TALVORA_HALLUCINATION_FILTER");
  env.unset("TALVORA_HALLUCINATION_CONF");
  std::vector<TranscribedChunk> chunks = {
      chunk("Real speech.", {0.1}),
      chunk("Thank you for watching.", {0.3, 0.5}),           // mean 0.4: dropped
      chunk("Thank you for watching.", {0.9, 0.8}),           // confident: kept
      chunk("Thank you for watching, everyone", {0.1}),       // not the phrase: kept
      chunk("TV Gelderland", {}),                             // nothing to measure: dropped
      chunk("Bedankt voor het kijken", {std::nullopt, 0.7}),  // the missing confidence does not count
      chunk("thanks for watching", {std::nullopt}),           // no confidence at all: dropped
  };
  const auto kept = hallucination_filter(chunks);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], chunks[0]);
  EXPECT_EQ(kept[1], chunks[2]);
  EXPECT_EQ(kept[2], chunks[3]);
  // Its mean is 0.7, from the one word that has a confidence. Counting the missing one as 0 would
  // give 0.35, below the gate, and drop the chunk.
  EXPECT_EQ(kept[3], chunks[5]);
}

TEST(HallucinationFilter, GateAndSwitchComeFromTheEnvironment) {
  talvora_test::EnvGuard env;
  const std::vector<TranscribedChunk> chunks = {chunk("Thanks for watching!", {0.05}), chunk("TV Gelderland", {})};

  env.set("TALVORA_HALLUCINATION_CONF", "0");
  // No confidence lies below 0, so 0.05 passes the gate; a phrase with nothing to measure is
  // dropped at any gate.
  EXPECT_EQ(hallucination_filter(chunks).size(), 1u);  // only the word-less one goes
  env.set("TALVORA_HALLUCINATION_CONF", "1.5");
  // The gate is not clamped to 1: with 1.5 even a confidence of 1.0 is too low.
  EXPECT_EQ(hallucination_filter({chunk("Thanks for watching!", {1.0})}).size(), 0u);
  env.set("TALVORA_HALLUCINATION_CONF", "not a number");
  EXPECT_EQ(hallucination_filter({chunk("Thanks for watching!", {0.59})}).size(), 0u);  // default 0.6

  env.set("TALVORA_HALLUCINATION_FILTER", "FALSE");
  EXPECT_EQ(hallucination_filter(chunks), chunks);
  env.set("TALVORA_HALLUCINATION_FILTER", "no");
  // "no" leaves the filter on, and the gate variable still holds unreadable text, so the default
  // of 0.6 applies and 0.05 is dropped as well.
  EXPECT_EQ(hallucination_filter(chunks).size(), 0u);
}

}  // namespace
