// How close whisper's word times come to where the words were said, with the DTW word times the
// product keeps (flash attention on everywhere but the decoder's cross-attention), with the same DTW
// times computed with every attention explicit (TALVORA_WHISPER_FLASH_ATTN=0), and with the token
// times whisper gives without DTW (TALVORA_WHISPER_DTW=0), and what each costs, measured in the same
// run on the same audio.
//
//   word_times/dtw_against_token_times
//       Sentences spoken word by word with espeak-ng (two voices, a sentence each in turn), each
//       word rendered alone and trimmed to its sound, 50 ms between words and 0.8 s between
//       sentences, so where every word starts and ends is known. Both contexts load the same model
//       file (whisper base.en) through the product's loader and decode the whole recording through
//       the product's decode (greedy, best-of 5, the product's policy), same thread count.
//       Counters, per mode (`dtw_`, `nfa_` for DTW with flash attention off, `tok_`), over the words
//       both the recording and the decode hold:
//         `_start_p50_ms`, `_start_p90_ms`  how far a word's start lies from where it was said to begin
//         `_mid_p50_ms`, `_mid_p90_ms`      the same against the middle of the word
//         `_matched`                        words compared
//         `_s`                              decode wall time
//       The product writes a word with a DTW time at that time (start and end both); the figures
//       show which point of the word that time marks.
//
// Threads: TALVORA_BENCH_THREADS (default 4).
// Run the release build: build/release/bench/word_times_bench 2>/dev/null
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "support/bench_support.hpp"
#include "support/said_words.hpp"
#include "support/speech_fixture.hpp"

namespace {

namespace whisper = talvora_offline_lib::pipeline::stt::whisper;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvora_test::SaidWord;

int bench_threads() {
  if (const char* v = std::getenv("TALVORA_BENCH_THREADS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 4;
}

// The recording and where each of its words was said.
std::vector<float> word_by_word(const fs::path& work, std::vector<SaidWord>& said) {
  constexpr double kRate = talvora_bench::kSpeechRate;
  std::vector<float> out(static_cast<std::size_t>(0.5 * kRate), 0.0f);
  std::size_t sentence = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : talvora_bench::sentences()) {
      const std::string voice = (sentence++ % 2 == 0) ? "en-us" : "en-us+f3";
      std::istringstream words(text);
      std::string word;
      while (words >> word) talvora_test::append_word(out, said, word, talvora_bench::speak(voice, word, work), kRate);
      out.insert(out.end(), static_cast<std::size_t>(0.8 * kRate), 0.0f);
    }
  }
  return out;
}

struct Timing {
  std::vector<double> start_error;  // seconds, absolute
  std::vector<double> mid_error;
  double seconds = 0.0;
};

// Measures the decoded words paired with the said ones.
Timing compare(const std::vector<SaidWord>& said, const std::vector<talvora_offline_lib::transcript::Word>& heard) {
  Timing t;
  for (const auto& [i, j] : talvora_test::pair_in_order(said, heard)) {
    const double start = heard[j].start;
    t.start_error.push_back(std::abs(start - said[i].start));
    t.mid_error.push_back(std::abs(start - 0.5 * (said[i].start + said[i].end)));
  }
  return t;
}

double percentile_ms(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::floor(p * static_cast<double>(v.size() - 1)));
  return v[at] * 1000.0;
}

Timing decode_with(bool dtw, bool flash_attn, const std::vector<float>& audio, const std::vector<SaidWord>& said,
                   int threads) {
  ::setenv("TALVORA_WHISPER_DTW", dtw ? "1" : "0", 1);
  ::setenv("TALVORA_WHISPER_FLASH_ATTN", flash_attn ? "1" : "0", 1);
  auto backend = whisper::load_whisper_context("whisper-small", fs::path(TALVORA_DEPS_DIR) / "models" / "ggml-base.en.bin");
  ::unsetenv("TALVORA_WHISPER_DTW");
  ::unsetenv("TALVORA_WHISPER_FLASH_ATTN");
  if (!backend) throw std::runtime_error(backend.error());
  whisper::LanguageHints hints;
  hints.picked = "en";
  whisper::WhisperDecodePolicy policy;
  const auto began = Clock::now();
  auto decoded = whisper::whisper_decode(backend->context, audio, hints, std::nullopt, threads, false, policy, {},
                                         backend->states.get());
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (!decoded) throw std::runtime_error(decoded.error());
  std::vector<talvora_offline_lib::transcript::Word> words;
  for (const auto& segment : decoded->chunks) words.insert(words.end(), segment.words.begin(), segment.words.end());
  Timing t = compare(said, words);
  t.seconds = seconds;
  return t;
}

void BM_word_times(benchmark::State& state) {
  try {
    talvora_bench::BenchDir dir;
    std::vector<SaidWord> said;
    const std::vector<float> audio = word_by_word(dir.path(), said);
    const int threads = bench_threads();
    Timing dtw, nfa, tok;
    for (auto _ : state) {
      dtw = decode_with(true, true, audio, said, threads);
      nfa = decode_with(true, false, audio, said, threads);
      tok = decode_with(false, true, audio, said, threads);
      state.SetIterationTime(dtw.seconds + nfa.seconds + tok.seconds);
    }
    for (const auto& [prefix, t] : {std::pair{"dtw", &dtw}, std::pair{"nfa", &nfa}, std::pair{"tok", &tok}}) {
      const std::string p = prefix;
      state.counters[p + "_start_p50_ms"] = percentile_ms(t->start_error, 0.5);
      state.counters[p + "_start_p90_ms"] = percentile_ms(t->start_error, 0.9);
      state.counters[p + "_mid_p50_ms"] = percentile_ms(t->mid_error, 0.5);
      state.counters[p + "_mid_p90_ms"] = percentile_ms(t->mid_error, 0.9);
      state.counters[p + "_matched"] = static_cast<double>(t->start_error.size());
      state.counters[p + "_s"] = t->seconds;
    }
    state.counters["said"] = static_cast<double>(said.size());
    state.counters["audio_s"] = static_cast<double>(audio.size()) / talvora_bench::kSpeechRate;
    state.counters["threads"] = threads;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(BM_word_times)
    ->Name("word_times/dtw_against_token_times")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
