// Where the stored word times put real speech: sentences spoken word by word with espeak-ng, each
// word trimmed to its sound, so where every word was said is known; the real base.en model decodes
// them through our loader and decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/decode.hpp"
#include "pipeline/seq_audio.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "support/env_guard.hpp"
#include "support/said_words.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
using namespace talvora_offline_lib::pipeline::stt::whisper;

using talvora_test::SaidWord;

constexpr double kRate = 16000.0;

// The sentences, each word synthesised alone and trimmed to its sound, 50 ms between words and 0.8 s
// between sentences.
std::vector<float> word_by_word(const std::filesystem::path& work, const std::vector<std::string>& sentences,
                                std::vector<SaidWord>& said) {
  std::vector<float> out(static_cast<std::size_t>(0.5 * kRate), 0.0f);
  for (const std::string& sentence : sentences) {
    std::istringstream words(sentence);
    std::string word;
    while (words >> word) talvora_test::append_word(out, said, word, seq_test::synthesize(work, word), kRate);
    out.insert(out.end(), static_cast<std::size_t>(0.8 * kRate), 0.0f);
  }
  return out;
}

// The alignment heads follow the file, not the catalog name it sits under: base.en placed as the
// small model times each word at its sound. Heads picked for another model's layers put the times
// near the words' ends, a quarter of a second later.
TEST(WhisperWordTimes, AModelUnderAnotherSizesNameStillTimesWordsAtTheirSound) {
  if (!seq_test::have_tool("espeak-ng") || !seq_test::have_tool("sox")) GTEST_SKIP() << "espeak-ng and sox needed";
  talvora_test::TempDir dir;
  const std::vector<std::string> sentences = {
      "the committee will meet again on thursday to review the budget",
      "please send the revised figures to every member before noon",
      "we should also decide who presents the results next month",
  };
  std::vector<SaidWord> said;
  const std::vector<float> audio = word_by_word(dir.path(), sentences, said);

  auto backend = load_whisper_context("whisper-small", talvora_test::deps_dir() / "models" / "ggml-base.en.bin");
  ASSERT_TRUE(backend) << backend.error();
  LanguageHints hints;
  hints.picked = "en";
  WhisperDecodePolicy policy;
  auto decoded = whisper_decode(backend->context, audio, hints, std::nullopt, 4, false, policy, {},
                                backend->states.get());
  ASSERT_TRUE(decoded) << decoded.error();
  std::vector<Word> words;
  for (const auto& segment : decoded->chunks) words.insert(words.end(), segment.words.begin(), segment.words.end());

  std::vector<double> errors;
  for (const auto& [i, j] : talvora_test::pair_in_order(said, words))
    errors.push_back(std::abs(words[j].start - 0.5 * (said[i].start + said[i].end)));
  ASSERT_GE(errors.size(), said.size() * 3 / 4) << "most words are heard";
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  const double p90 = errors[errors.size() * 9 / 10];
  EXPECT_LT(median, 0.15) << "median distance of a word's start from its middle, s";
  EXPECT_LT(p90, 0.30) << "90th percentile, s";
}

// The whole recording decoded through our loader and decode with base.en, flash attention on or off
// (DTW word times on in both).
std::vector<Word> dtw_words(const std::vector<float>& audio, bool flash_attn) {
  talvora_test::EnvGuard env("TALVORA_WHISPER_DTW", std::nullopt);
  env.set("TALVORA_WHISPER_FLASH_ATTN", flash_attn ? "1" : "0");
  auto backend = load_whisper_context("whisper-small", talvora_test::deps_dir() / "models" / "ggml-base.en.bin");
  if (!backend) ADD_FAILURE() << backend.error();
  if (!backend) return {};
  LanguageHints hints;
  hints.picked = "en";
  WhisperDecodePolicy policy;
  auto decoded = whisper_decode(backend->context, audio, hints, std::nullopt, 4, false, policy, {},
                                backend->states.get());
  if (!decoded) ADD_FAILURE() << decoded.error();
  if (!decoded) return {};
  std::vector<Word> words;
  for (const auto& segment : decoded->chunks) words.insert(words.end(), segment.words.begin(), segment.words.end());
  return words;
}

// Flash attention stays out of the decoder's cross-attention while DTW reads it, so turning it on
// leaves every word's DTW time where the explicit computation puts it: on jfk, and on two voices
// taking turns with short pauses.
TEST(WhisperWordTimes, FlashAttentionLeavesTheDtwTimesOfEveryWordInPlace) {
  struct Recording {
    std::string name;
    std::vector<float> audio;
  };
  std::vector<Recording> recordings;
  auto jfk = talvora_offline_lib::pipeline::decode_to_f32(talvora_test::deps_dir() / "samples" / "jfk.wav");
  ASSERT_TRUE(jfk) << jfk.error();
  recordings.push_back({"jfk", std::move(jfk->samples)});

  talvora_test::TempDir dir;
  if (seq_test::have_tool("espeak-ng") && seq_test::have_tool("sox")) {
    const std::vector<std::pair<std::string, std::string>> turns = {
        {"en-us", "good morning everyone, shall we start with the budget for next year"},
        {"en-us+f3", "yes, the figures came in late on friday but they look better than we feared"},
        {"en-us", "then let us go through them line by line before the break"},
        {"en-us+f3", "the travel costs fell by a third, and the new office opens in march"},
    };
    std::vector<float> audio(static_cast<std::size_t>(0.5 * kRate), 0.0f);
    for (const auto& [voice, text] : turns) {
      const std::vector<float> speech = seq_test::synthesize(dir.path(), text, voice);
      audio.insert(audio.end(), speech.begin(), speech.end());
      audio.insert(audio.end(), static_cast<std::size_t>(0.3 * kRate), 0.0f);
    }
    recordings.push_back({"two voices", std::move(audio)});
  } else {
    ADD_FAILURE() << "espeak-ng and sox are needed for the two-voice recording";
  }

  // DTW places words on whisper's 10-ms frames: two frames apart at most (the float sums differ).
  constexpr double kSameTime = 0.02 + 1e-9;
  for (const Recording& recording : recordings) {
    SCOPED_TRACE(recording.name);
    const std::vector<Word> explicit_words = dtw_words(recording.audio, false);
    const std::vector<Word> flash_words = dtw_words(recording.audio, true);
    ASSERT_GE(explicit_words.size(), 15u);

    std::vector<SaidWord> reference;
    for (const Word& w : explicit_words) {
      const std::string bare = talvora_test::bare_word(w.word);
      if (!bare.empty()) reference.push_back({bare, w.start, w.end});
    }
    const auto pairs = talvora_test::pair_in_order(reference, flash_words);
    EXPECT_GE(pairs.size(), reference.size() * 9 / 10) << "the same words are heard";
    for (const auto& [i, j] : pairs) {
      EXPECT_NEAR(flash_words[j].start, reference[i].start, kSameTime) << reference[i].word;
      EXPECT_NEAR(flash_words[j].end, reference[i].end, kSameTime) << reference[i].word;
    }
  }
}

}  // namespace
