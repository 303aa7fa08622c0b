// The pattern stage of a detection run over a 5,000-segment transcript: every detector on every
// segment, ordering, overlaps and registration of the hits in a registry, against a bare reference
// timed in the same run: RE2 finding every match of the same eight expressions in the same texts
// (ASCII \d \s \b as RE2 has them, no checks, no offsets, no registry).
//
// Counters: ours_ms (target under 200 ms), bare_ms, ratio = ours / bare, hits and bare_matches, and
// detect_only_ms (the detectors without registration, for where the time goes).
//
// Growth on hostile text: the detectors and the redaction finders on 64 KB of text full of
// near-matches and on the same text grown 16 times, the time of each and their ratio (linear work
// about 16, quadratic 256). The tests show the same growth in counted steps.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pii/registry.hpp"
#include "pii_detect/patterns.hpp"
#include "redact_export/patterns.hpp"
#include "settings/pii_profile.hpp"

namespace {

namespace pp = talvora_offline_lib::pii_detect;
namespace reg = talvora_offline_lib::pii;
namespace settings = talvora_offline_lib::settings;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSegments = 5000;

// About twenty words per segment; every fourth segment carries one piece of fixed-shape data.
std::vector<std::string> make_texts() {
  static const char* kWords[] = {"so",     "the",  "quarterly", "numbers", "look",  "better", "than",
                                 "we",     "had",  "expected",  "in",      "north", "region", "today",
                                 "and",    "then", "Anna",      "said",    "that",  "budget"};
  static const char* kData[] = {"call me on 0612345678",       "mail anna.berg@example.org",
                                "IBAN GB82 WEST 1234 5698 7654 32", "BSN 111222333",
                                "card 4111 1111 1111 1111",     "phone +31 6 12345678",
                                "ref 12345678901234",           "(555) 123-4567 after 5"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::string text;
    for (std::size_t w = 0; w < 20; ++w) {
      if (!text.empty()) text += ' ';
      text += kWords[(i * 3 + w) % std::size(kWords)];
      if (w == 9 && i % 4 == 0) text += std::string(", ") + kData[(i / 4) % std::size(kData)] + ",";
    }
    out.push_back(text + ".");
  }
  return out;
}

const char* const kBarePatterns[] = {
    R"([A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.[A-Za-z]{2,})",
    R"(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]{2,4}){3,8}\b)",
    R"(\b(\d{2})[.\s]?(\d{2})[.\s]?(\d{2})[-\s]?(\d{3})[.\s]?(\d{2})\b)",
    R"(\b\d{9}\b)",
    R"((?:\+|\b00)\d{1,3}[\s./-]?\(?\d{1,4}\)?(?:[\s./-]?\d{2,4}){2,4}\b)",
    R"(\b0\d{1,3}(?:[\s./-]?\d{2,4}){2,4}\b)",
    R"(\(?\b[2-9]\d{2}\)?[\s.-]\d{3}[\s.-]\d{4}\b)",
    R"(\b\d{10,16}\b)",
};

void BM_PatternStageVsBareRe2(benchmark::State& state) {
  const auto texts = make_texts();
  std::vector<std::unique_ptr<RE2>> bare;
  for (const char* p : kBarePatterns) bare.push_back(std::make_unique<RE2>(p));
  const auto categories = settings::normalize_pii_profile(settings::default_pii_profile()).categories;
  pp::detect_patterns("warm up 0612345678");  // compiles the expressions once, as a process does

  double ours_total = 0, bare_total = 0, detect_total = 0;
  std::uint64_t hits = 0, bare_matches = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    reg::PiiRegistry registry;
    hits = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto found = pp::detect_patterns(texts[i]);
      pp::register_pattern_hits(registry, found, i, 1000, categories, hits);
    }
    const auto t1 = Clock::now();
    bare_matches = 0;
    for (const auto& text : texts) {
      for (const auto& re : bare) {
        re2::StringPiece input(text);
        re2::StringPiece match;
        std::size_t pos = 0;
        while (pos <= text.size() && re->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
          ++bare_matches;
          pos = static_cast<std::size_t>(match.data() - text.data()) + std::max<std::size_t>(1, match.size());
        }
      }
    }
    const auto t2 = Clock::now();
    std::size_t detected = 0;
    for (const auto& text : texts) detected += pp::detect_patterns(text).size();
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(detected);
    detect_total += std::chrono::duration<double, std::milli>(t3 - t2).count();
    benchmark::DoNotOptimize(registry);
    benchmark::DoNotOptimize(bare_matches);
    ours_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bare_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_total / n;
  state.counters["bare_ms"] = bare_total / n;
  state.counters["detect_only_ms"] = detect_total / n;
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["bare_matches"] = static_cast<double>(bare_matches);
}
BENCHMARK(BM_PatternStageVsBareRe2)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string hostile_text(std::size_t size) {
  const std::string blocks[] = {std::string(997, '.'),  std::string(1009, '@'), std::string(1013, '7'),
                                std::string(1019, '+'), std::string(1021, ' '), "a.a.a.a.a.a.a.a.a.a.a@",
                                "0 1 2 3 4 5 6 7 8 9 ", "+1+1+1+1+1+1 00 00 00 ", "123-45-6789 ",
                                "4111 1111 1111 1111 ", "GB82 WEST 1234 5698 7654 32 EUR ", "tel 555-123-4567 ",
                                "\u00e9\u0663\u0664\u0665 \u2009"};
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += blocks[i % std::size(blocks)];
  text.resize(size);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  while (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

template <typename Work>
double best_ms(Work&& work) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void BM_HostileTextGrowth(benchmark::State& state) {
  namespace re = talvora_offline_lib::redact_export;
  const std::string small = hostile_text(64'000);
  const std::string large = hostile_text(64'000 * 16);
  pp::detect_patterns("warm up 0612345678");
  auto detect = [](const std::string& text) { benchmark::DoNotOptimize(pp::detect_patterns(text)); };
  auto find = [](const std::string& text) {
    benchmark::DoNotOptimize(re::find_email_spans(text));
    benchmark::DoNotOptimize(re::find_phone_spans(text));
    benchmark::DoNotOptimize(re::find_ssn_spans(text));
    benchmark::DoNotOptimize(re::find_card_number_spans(text));
    benchmark::DoNotOptimize(re::find_iban_spans(text));
  };
  double detect_small = 0, detect_large = 0, find_small = 0, find_large = 0;
  for (auto _ : state) {
    detect_small = best_ms([&] { detect(small); });
    detect_large = best_ms([&] { detect(large); });
    find_small = best_ms([&] { find(small); });
    find_large = best_ms([&] { find(large); });
  }
  state.counters["detect_64k_ms"] = detect_small;
  state.counters["detect_1m_ms"] = detect_large;
  state.counters["detect_growth"] = detect_small > 0 ? detect_large / detect_small : 0;
  state.counters["finders_64k_ms"] = find_small;
  state.counters["finders_1m_ms"] = find_large;
  state.counters["finders_growth"] = find_small > 0 ? find_large / find_small : 0;
}
BENCHMARK(BM_HostileTextGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
