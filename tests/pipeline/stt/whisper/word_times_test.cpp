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

#include "pipeline/seq_audio.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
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

}  // namespace
