#pragma once
// Words spoken one at a time, so that where each was said is known, and the decoded words paired
// with them: what the word-time test and the word-time benchmark measure against.
//
//   std::vector<float> audio;
//   std::vector<talvora_test::SaidWord> said;
//   talvora_test::append_word(audio, said, word, synthesised_samples, 16000.0);
//   for (auto [s, h] : talvora_test::pair_in_order(said, decoded_words)) ...
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "transcript/word.hpp"

namespace talvora_test {

struct SaidWord {
  std::string word;  // lower case letters, digits and apostrophes
  double start = 0.0;
  double end = 0.0;
};

inline std::string bare_word(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (std::isalnum(c) || c == '\'') out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// Appends `sound` trimmed to where it is louder than 2 % of its peak, then 50 ms of silence, and
// notes where the word lies. A silent sound adds nothing.
inline void append_word(std::vector<float>& audio, std::vector<SaidWord>& said, const std::string& word,
                        const std::vector<float>& sound, double rate) {
  float peak = 0.0f;
  for (float s : sound) peak = std::max(peak, std::abs(s));
  const auto loud = [&](float s) { return std::abs(s) > peak * 0.02f; };
  const auto first = std::find_if(sound.begin(), sound.end(), loud);
  const auto last = std::find_if(sound.rbegin(), sound.rend(), loud).base();
  if (first >= last) return;
  const double at = static_cast<double>(audio.size()) / rate;
  said.push_back({bare_word(word), at, at + static_cast<double>(last - first) / rate});
  audio.insert(audio.end(), first, last);
  audio.insert(audio.end(), static_cast<std::size_t>(0.05 * rate), 0.0f);
}

// The decoded words paired with the said ones in order, as a longest common subsequence of the bare
// words: (index into `said`, index into `heard`).
inline std::vector<std::pair<std::size_t, std::size_t>> pair_in_order(
    const std::vector<SaidWord>& said, const std::vector<talvora_offline_lib::transcript::Word>& heard) {
  std::vector<std::string> b;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    std::string w = bare_word(heard[i].word);
    if (w.empty()) continue;
    b.push_back(std::move(w));
    kept.push_back(i);
  }
  std::vector<std::vector<int>> lcs(said.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (std::size_t i = said.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      lcs[i][j] = said[i].word == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0, j = 0; i < said.size() && j < b.size();) {
    if (said[i].word == b[j]) {
      out.emplace_back(i, kept[j]);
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

}  // namespace talvora_test
