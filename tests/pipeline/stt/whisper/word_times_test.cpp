// Where the stored word times put real speech: sentences spoken word by word with espeak-ng, each
// word trimmed to its sound, so where every word was said is known; the real base.en model decodes
// them through our loader and decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/seq_audio.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
using namespace talvora_offline_lib::pipeline::stt::whisper;

constexpr double kRate = 16000.0;

struct SaidWord {
  std::string word;  // lower case letters, digits and apostrophes
  double start = 0.0;
  double end = 0.0;
};

std::string bare(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (std::isalnum(c) || c == '\'') out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// The sentences, each word synthesised alone and trimmed to where it is louder than 2 % of its peak,
// 50 ms between words and 0.8 s between sentences.
std::vector<float> word_by_word(const std::filesystem::path& work, const std::vector<std::string>& sentences,
                                std::vector<SaidWord>& said) {
  std::vector<float> out(static_cast<std::size_t>(0.5 * kRate), 0.0f);
  for (const std::string& sentence : sentences) {
    std::istringstream words(sentence);
    std::string word;
    while (words >> word) {
      const std::vector<float> sound = seq_test::synthesize(work, word);
      float peak = 0.0f;
      for (float s : sound) peak = std::max(peak, std::abs(s));
      const auto loud = [&](float s) { return std::abs(s) > peak * 0.02f; };
      const auto first = std::find_if(sound.begin(), sound.end(), loud);
      const auto last = std::find_if(sound.rbegin(), sound.rend(), loud).base();
      if (first >= last) continue;
      const double at = static_cast<double>(out.size()) / kRate;
      said.push_back({bare(word), at, at + static_cast<double>(last - first) / kRate});
      out.insert(out.end(), first, last);
      out.insert(out.end(), static_cast<std::size_t>(0.05 * kRate), 0.0f);
    }
    out.insert(out.end(), static_cast<std::size_t>(0.8 * kRate), 0.0f);
  }
  return out;
}

// For each said word the decode holds (paired in order, as a longest common subsequence of the bare
// words), how far the stored start lies from the middle of the word's sound.
std::vector<double> start_to_middle(const std::vector<SaidWord>& said, const std::vector<Word>& heard) {
  std::vector<std::string> b;
  std::vector<double> starts;
  for (const auto& w : heard) {
    if (bare(w.word).empty()) continue;
    b.push_back(bare(w.word));
    starts.push_back(w.start);
  }
  std::vector<std::vector<int>> lcs(said.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (std::size_t i = said.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      lcs[i][j] = said[i].word == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  std::vector<double> out;
  for (std::size_t i = 0, j = 0; i < said.size() && j < b.size();) {
    if (said[i].word == b[j]) {
      out.push_back(std::abs(starts[j] - 0.5 * (said[i].start + said[i].end)));
      ++i;
      ++j;
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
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

  std::vector<double> errors = start_to_middle(said, words);
  ASSERT_GE(errors.size(), said.size() * 3 / 4) << "most words are heard";
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  const double p90 = errors[errors.size() * 9 / 10];
  EXPECT_LT(median, 0.15) << "median distance of a word's start from its middle, s";
  EXPECT_LT(p90, 0.30) << "90th percentile, s";
}

}  // namespace
