// Candidate terms from a long document against a bare tokenisation pass, measured in the same run.
//
//   candidates/200  extract_vocab_candidates on the text of a 200-page document (500 words a page:
//                   English prose drawn from the embedded word list by frequency, with personal
//                   names, acronyms and rare words mixed in), language detection included, against
//                   a bare pass over the same text that splits it at white space, lower-cases ASCII
//                   and counts the words in a hash map. Counters: `ratio` = ours / bare, `bare_ms`
//                   the reference's time, `ours_ms` ours, `under_1s` 1 when ours stays under a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vocab_candidates/candidates.hpp"
#include "vocab_candidates/word_lists.hpp"

namespace {

namespace vc = talvora_offline_lib::vocab_candidates;
using Clock = std::chrono::steady_clock;

constexpr int kWordsPerPage = 500;

std::vector<std::string_view> english_words() {
  std::vector<std::string_view> words;
  std::string_view text = vc::embedded_word_list("en");
  while (!text.empty()) {
    const auto nl = text.find('\n');
    words.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return words;
}

std::string make_document(int pages) {
  const auto words = english_words();
  std::mt19937 rng(7);
  // Zipf-like: most words from the top of the list, a tail of rare ones.
  std::geometric_distribution<std::size_t> rank(0.004);
  std::uniform_int_distribution<int> roll(0, 99);
  const char* syllables[] = {"ka", "lo", "ven", "dri", "mor", "sel", "tan", "quo", "ber", "nix"};
  std::uniform_int_distribution<int> syllable(0, 9);
  auto name = [&] {
    std::string n;
    for (int i = 0; i < 3; ++i) n += syllables[syllable(rng)];
    n[0] = static_cast<char>(n[0] - 'a' + 'A');
    return n;
  };
  std::string text;
  int in_sentence = 0;
  for (int w = 0; w < pages * kWordsPerPage; ++w) {
    if (w % kWordsPerPage == 0 && w) text += "\n\n";
    const int r = roll(rng);
    std::string word;
    if (r < 3) {
      word = name() + " " + name();
    } else if (r < 5) {
      word = "QX";
      word += static_cast<char>('A' + syllable(rng));
    } else {
      word = std::string(words[std::min(rank(rng), words.size() - 1)]);
    }
    if (in_sentence == 0 && !word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    text += word;
    if (++in_sentence >= 14 + (w % 7)) {
      text += ". ";
      in_sentence = 0;
    } else {
      text += ' ';
    }
  }
  return text;
}

std::size_t bare_pass(std::string_view text) {
  std::unordered_map<std::string, std::uint32_t> counts;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!word.empty()) ++counts[word];
      word.clear();
    } else {
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (!word.empty()) ++counts[word];
  return counts.size();
}

void candidates(benchmark::State& state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  vc::common_word_ranks("en");  // the lists are parsed once per process, not per call

  double bare_s = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(bare_pass(text));
    bare_s = std::min(bare_s, std::chrono::duration<double>(Clock::now() - t0).count());
  }

  double ours_s = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto found = vc::extract_vocab_candidates({text}, std::nullopt);
    benchmark::DoNotOptimize(found);
    ours_s = std::min(ours_s, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["ours_ms"] = ours_s * 1e3;
  state.counters["bare_ms"] = bare_s * 1e3;
  state.counters["ratio"] = ours_s / bare_s;
  state.counters["under_1s"] = ours_s < 1.0 ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

BENCHMARK(candidates)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
