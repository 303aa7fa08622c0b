// The occurrence sweep over a 5,000-segment transcript with 500 entities and 2,000 forms (the work
// of every personal-data state and every coded export): building the index once and sweeping
// every segment, against a bare linear scan of the same texts for the same strings
// (std::string_view::find of every form in every segment), timed in the same run.
//
// Counters: ours_ms (index and sweep, target under 100 ms in a release build), bare_ms, and
// ratio = ours / bare; found and bare_found count the mentions each side saw. ours_cpu_ms,
// bare_cpu_ms and cpu_ratio are the same on the thread's CPU time, which a busy machine disturbs
// less than the wall clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "pii/registry_ops.hpp"
#include "pii/sweep.hpp"

namespace {

namespace pii = talvora_offline_lib::pii;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

constexpr std::size_t kSegments = 5000;
constexpr std::size_t kEntities = 500;
constexpr std::size_t kFormsPerEntity = 4;

const char* const kFirst[] = {"Anna", "Jan", "Marta", "Pieter", "Sofia", "Lukas", "Ines", "Tomas", "Greta", "Oskar"};
const char* const kLast[] = {"Berg", "Jansen", "Novak", "Keller", "Moreau", "Silva", "Brandt", "Kowal", "Lind", "Roth"};

// Entity i: "First Last i", "First i", "Last i" and "F. Last i" (each unique by its number).
std::vector<pii::PiiEntity> make_entities() {
  std::vector<pii::PiiEntity> out;
  for (std::size_t i = 0; i < kEntities; ++i) {
    const std::string first = std::string(kFirst[i % 10]) + std::to_string(i);
    const std::string last = std::string(kLast[(i / 10) % 10]) + std::to_string(i);
    pii::PiiEntity e;
    e.id = "person-" + std::to_string(i + 1);
    e.code = "P" + std::to_string(i + 1);
    e.status = pii::EntityStatus::coded;
    for (const std::string& form : {first + " " + last, first, last, first.substr(0, 1) + ". " + last}) {
      if (auto v = pii::make_variant(form, pii::EntitySource::llm)) e.variants.push_back(*v);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// About fifteen words per segment; every third segment names someone, sometimes with a possessive.
std::vector<std::string> make_texts() {
  static const char* kWords[] = {"so", "the", "quarterly", "numbers", "look", "better", "than", "we",
                                 "expected", "especially", "in", "the", "north", "region", "today"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::string text;
    for (std::size_t w = 0; w < 15; ++w) {
      if (!text.empty()) text += ' ';
      text += kWords[(i + w) % std::size(kWords)];
      if (w == 6 && i % 3 == 0) {
        const std::size_t who = (i * 7) % kEntities;
        text += ", " + std::string(kFirst[who % 10]) + std::to_string(who) + "'s colleague " +
                std::string(kLast[(who / 10) % 10]) + std::to_string(who) + ",";
      }
    }
    out.push_back(text + ".");
  }
  return out;
}

void BM_SweepVsBareScan(benchmark::State& state) {
  const auto entities = make_entities();
  const auto texts = make_texts();
  std::vector<std::string> forms;
  for (const auto& e : entities)
    for (const auto& v : e.variants) forms.push_back(v.text);

  double ours_total = 0, bare_total = 0, ours_cpu = 0, bare_cpu = 0;
  std::size_t found = 0, bare_found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    const auto index = pii::build_sweep_index(entities);
    found = 0;
    for (const auto& text : texts) found += pii::sweep_segment(index, text, {}).size();
    const auto t1 = Clock::now();
    const double c1 = thread_cpu_ms();
    bare_found = 0;
    for (const auto& text : texts) {
      const std::string_view view(text);
      for (const auto& f : forms) {
        for (auto at = view.find(f); at != std::string_view::npos; at = view.find(f, at + f.size())) ++bare_found;
      }
    }
    const auto t2 = Clock::now();
    const double c2 = thread_cpu_ms();
    ours_cpu += c1 - c0;
    bare_cpu += c2 - c1;
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(bare_found);
    ours_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bare_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_total / n;
  state.counters["bare_ms"] = bare_total / n;
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["ours_cpu_ms"] = ours_cpu / n;
  state.counters["bare_cpu_ms"] = bare_cpu / n;
  state.counters["cpu_ratio"] = bare_cpu > 0 ? ours_cpu / bare_cpu : 0;
  state.counters["found"] = static_cast<double>(found);
  state.counters["bare_found"] = static_cast<double>(bare_found);
}
BENCHMARK(BM_SweepVsBareScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
