// Fusion of recognised text with speaker turns: chunk-level labels, joining, and the word-level
// re-cut with its sentence vote and short-run absorption.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/fusion.hpp"
#include "support/env_guard.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using talvora_offline_lib::pipeline::stt::TranscribedChunk;
using talvora_offline_lib::pipeline::stt::Word;

ChunkTranscript chunk_of(std::vector<TranscribedChunk> segments) {
  ChunkTranscript c;
  c.segments = std::move(segments);
  return c;
}

TranscribedChunk seg(std::string text, double start, double end, std::vector<Word> words = {}) {
  return TranscribedChunk{std::move(text), std::move(words), start, end};
}

// One word per second from `start`, each 0.8 s long.
std::vector<Word> words_from(double start, std::vector<std::string> texts) {
  std::vector<Word> out;
  for (auto& t : texts) {
    out.push_back(Word{t, start, start + 0.8, 0.9});
    start += 1.0;
  }
  return out;
}

class Fusion : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"DIARIZE_EVAL_SNAP_BOUNDARIES", "DIARIZE_EVAL_SNAP_MIN_WORDS", "TALVORA_FUSION_SENTENCE_REVOTE"})
      env.unset(v);
  }
  talvora_test::EnvGuard env;
};

TEST_F(Fusion, LabelsIntervalsByOverlapThenByTheNearestTurn) {
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    double start, end;
    std::optional<std::int32_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"equal overlaps: the earlier turn", {{0, 5, 0}, {5, 10, 1}}, 4, 6, 0},
           {"larger overlap wins", {{8, 12, 0}, {12, 19, 1}}, 10, 20, 1},
           {"nearest within a second", {{0, 11.5, 2}}, 12, 13, 2},
           {"too far", {{0, 10.9, 2}}, 12, 13, std::nullopt},
           {"touching counts as distance 0", {{0, 12, 4}}, 12, 13, 4},
           {"no turns", {}, 0, 1, std::nullopt},
           // An undefined time drops out of every minimum and maximum instead of spoiling them: both
           // turns overlap whole, and the longer one wins.
           {"undefined times", {{0, 5, 0}, {5, 12, 1}}, std::nan(""), std::nan(""), 1},
           {"undefined end", {{0, 5, 0}, {5, 12, 1}}, 4, std::nan(""), 1},
       }) {
    EXPECT_EQ(label_interval(c.turns, c.start, c.end), c.expected) << c.name;
  }
}

TEST_F(Fusion, JoinsNeighboursOfOneSpeakerAndCleansText) {
  const std::vector<SpeakerTurn> turns{{0, 10, 1}, {20, 30, 2}};
  std::vector<ChunkTranscript> chunks{
      chunk_of({seg("- Hello there", 1, 3, words_from(1, {"-", "Hello", "there"})), seg("again", 4, 5)}),
      chunk_of({seg("far away", 14.5, 15.5), seg("also far", 16, 17), seg("Bye", 21, 22)})};
  const auto fused = fuse_words_and_turns(chunks, turns, false);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].text, "Hello there again");
  EXPECT_EQ(fused[0].speaker, 1);
  EXPECT_DOUBLE_EQ(fused[0].start, 1);
  EXPECT_DOUBLE_EQ(fused[0].end, 5);
  ASSERT_EQ(fused[0].words.size(), 2u);  // the dash-only word is gone
  EXPECT_EQ(fused[1].text, "far away also far");  // two chunks without a speaker join too
  EXPECT_EQ(fused[1].speaker, std::nullopt);
  EXPECT_EQ(fused[2].speaker, 2);

  EXPECT_TRUE(fuse_words_and_turns(chunks, {}, true).empty());
}

TEST_F(Fusion, WordLevelRecutAbsorbsShortRuns) {
  // Words A A B A A: the lone B has two neighbours of two words, and the earlier one absorbs it.
  env.set("TALVORA_FUSION_SENTENCE_REVOTE", "false");
  const std::vector<SpeakerTurn> turns{{0, 1.9, 0}, {2, 2.9, 1}, {3, 10, 0}};
  const auto words = words_from(0, {"one", "two", "three", "four", "five"});
  const auto fused = fuse_words_and_turns(std::vector{chunk_of({seg("one two three four five", 0, 4.8, words)})},
                                          turns, true);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].speaker, 0);
  EXPECT_EQ(fused[0].words.size(), 5u);
  EXPECT_EQ(fused[0].text, "one two three four five");

  // With snapping left to the environment and the minimum at 0 the lone word keeps its own piece.
  env.set("DIARIZE_EVAL_SNAP_BOUNDARIES", "yes");
  env.set("DIARIZE_EVAL_SNAP_MIN_WORDS", "0");
  const auto split = fuse_words_and_turns(std::vector{chunk_of({seg("one two three four five", 0, 4.8, words)})},
                                          turns, false);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[1].text, "three");
  EXPECT_EQ(split[1].speaker, 1);
  EXPECT_DOUBLE_EQ(split[1].start, 2.0);
  EXPECT_DOUBLE_EQ(split[1].end, 2.8);
}

TEST_F(Fusion, FirstShortRunJoinsTheFollowingOne) {
  env.set("TALVORA_FUSION_SENTENCE_REVOTE", "false");
  const std::vector<SpeakerTurn> turns{{0, 0.9, 3}, {1, 10, 1}};
  const auto words = words_from(0, {"so", "we", "begin", "now"});
  const auto fused = fuse_words_and_turns(std::vector{chunk_of({seg("so we begin now", 0, 3.8, words)})}, turns, true);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].speaker, 1);
  EXPECT_DOUBLE_EQ(fused[0].start, 0.0);
}

TEST_F(Fusion, SentenceVoteGivesEachSentenceOneSpeaker) {
  env.set("DIARIZE_EVAL_SNAP_MIN_WORDS", "1");
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    std::vector<std::string> words;
    std::vector<std::optional<std::int32_t>> speakers;  // per resulting piece
  };
  for (const Case& c : std::vector<Case>{
           // A A B B in one sentence: a tie between speakers goes to the smaller index.
           {"tie between speakers", {{0, 1.9, 2}, {2, 10, 1}}, {"we", "will", "go", "now."}, {1}},
           // Two sentences, each keeps its own majority.
           {"two sentences", {{0, 0.9, 0}, {1, 10, 1}}, {"yes.", "no", "he", "said."}, {0, 1}},
           // A closing parenthesis after the stop still ends the sentence.
           {"closing marks", {{0, 0.9, 0}, {1, 10, 1}}, {"(right.)", "no", "he", "said."}, {0, 1}},
           {"an ellipsis ends one", {{0, 0.9, 0}, {1, 10, 1}}, {"yes...", "no", "he", "said."}, {0, 1}},
           // "etc" ends nothing: one sentence, speaker 1 has three of four words.
           {"no stop", {{0, 0.9, 0}, {1, 10, 1}}, {"etc", "no", "he", "said."}, {1}},
       }) {
    const auto words = words_from(0, c.words);
    const auto fused = fuse_words_and_turns(std::vector{chunk_of({seg("x", 0, 3.8, words)})}, c.turns, true);
    std::vector<std::optional<std::int32_t>> speakers;
    for (const auto& f : fused) speakers.push_back(f.speaker);
    EXPECT_EQ(speakers, c.speakers) << c.name;
  }
  // none, none, A, A: two each, and a speaker beats none (the piece itself has no speaker).
  const std::vector<SpeakerTurn> turns{{9.5, 10, 0}};
  std::vector<Word> words = words_from(3, {"a", "b", "c", "d."});
  words[2].start = 9.5;
  words[2].end = 9.7;
  words[3].start = 9.7;
  words[3].end = 9.9;
  const auto fused = fuse_words_and_turns(std::vector{chunk_of({seg("x", 20, 21, words)})}, turns, true);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].speaker, 0);
}

TEST_F(Fusion, TuningValuesAreReadStrictly) {
  // Runs of two words each: a minimum of 3 ("+3") joins them; the fall-back minimum of 2 ("-1",
  // "abc", "") and 0 keep them apart.
  const std::vector<SpeakerTurn> turns{{0, 1.9, 0}, {2, 10, 1}};
  const auto words = words_from(0, {"a", "b", "c", "d"});
  auto pieces = [&](const char* min_words) {
    env.set("DIARIZE_EVAL_SNAP_MIN_WORDS", min_words);
    env.set("TALVORA_FUSION_SENTENCE_REVOTE", "false");
    return fuse_words_and_turns(std::vector{chunk_of({seg("x", 0, 3.8, words)})}, turns, true).size();
  };
  EXPECT_EQ(pieces("+3"), 1u);  // 2 + 2, both short of 3: everything joins
  EXPECT_EQ(pieces("0"), 2u);
  for (const char* fallback : {"-1", "abc", ""}) EXPECT_EQ(pieces(fallback), 2u) << fallback;

  // Only "0", "no" and "false" switch the vote off.
  const std::vector<SpeakerTurn> vote_turns{{0, 0.9, 0}, {1, 10, 1}};
  const auto sentence = words_from(0, {"one", "two", "three", "four."});
  env.set("DIARIZE_EVAL_SNAP_MIN_WORDS", "1");
  for (const auto& [value, pieces_expected] :
       std::vector<std::pair<const char*, std::size_t>>{{"False", 1}, {"00", 1}, {"false", 2}, {"no", 2}}) {
    env.set("TALVORA_FUSION_SENTENCE_REVOTE", value);
    EXPECT_EQ(fuse_words_and_turns(std::vector{chunk_of({seg("x", 0, 3.8, sentence)})}, vote_turns, true).size(),
              pieces_expected)
        << value;
  }
}

}  // namespace
