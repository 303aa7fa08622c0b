// Word error rate of a transcript against the words that were said: both lower-cased, punctuation
// dropped (an apostrophe inside a word stays), then the word-level edit distance over the number of
// reference words.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_bench {

inline std::vector<std::string> wer_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    while (!word.empty() && word.back() == '\'') word.pop_back();
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80) {
      word += static_cast<char>(std::tolower(u));
    } else if (c == '\'' && !word.empty()) {
      word += c;
    } else if (c == '-' && !word.empty()) {
      flush();  // "so-called" counts as two words on both sides
    } else {
      flush();
    }
  }
  flush();
  return out;
}

inline double word_error_rate(std::string_view reference, std::string_view hypothesis) {
  const auto ref = wer_words(reference);
  const auto hyp = wer_words(hypothesis);
  if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
  std::vector<std::size_t> row(hyp.size() + 1), next(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    std::swap(row, next);
  }
  return static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace talvora_bench
