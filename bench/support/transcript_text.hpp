// Segment texts with the word frequencies of spoken English, for benchmarks whose cost depends on
// how often a word occurs (full-text matching and ranking). Words are drawn from the embedded English
// frequency list (30,000 words, most frequent first) with Zipf's law: the word of rank r with weight
// 1 / r. So "the" or "you" sits in most segments and a word such as "budget" in about one in a
// thousand, as in real transcripts. Drawing every word from a short list instead puts each query
// word in a large share of all segments, which no library of talk looks like.
#pragma once

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vocab_candidates/word_lists.hpp"

namespace talvora_bench {

class TranscriptText {
 public:
  TranscriptText() {
    const std::string_view list = talvora_offline_lib::vocab_candidates::embedded_word_list("en");
    for (std::size_t at = 0; at < list.size();) {
      std::size_t end = list.find('\n', at);
      if (end == std::string_view::npos) end = list.size();
      if (end > at) words_.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    if (words_.empty()) throw std::runtime_error("the English word list is empty");
    double total = 0;
    for (std::size_t r = 1; r <= words_.size(); ++r) cumulative_.push_back(total += 1.0 / static_cast<double>(r));
  }

  // One segment: between 8 and 24 words, as a speaker's turn of a few seconds.
  std::string segment(std::mt19937& rng) const {
    std::uniform_int_distribution<int> length(8, 24);
    std::uniform_real_distribution<double> u(0.0, cumulative_.back());
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      const auto at = std::ranges::lower_bound(cumulative_, u(rng)) - cumulative_.begin();
      if (!text.empty()) text += ' ';
      text += words_[std::min<std::size_t>(static_cast<std::size_t>(at), words_.size() - 1)];
    }
    return text;
  }

 private:
  std::vector<std::string_view> words_;
  std::vector<double> cumulative_;
};

// What people type into the library's search box or ask of it: a word, a few words, a question.
inline const std::vector<std::string>& library_queries() {
  static const std::vector<std::string> queries = {
      "budget", "launch date", "customer feedback", "the hiring plan", "what did we decide about the budget",
  };
  return queries;
}

}  // namespace talvora_bench
