// The assistant's corrections against the bare work they build on, measured in the same run.
//
//   plan_batch    planning a batch of 300 edits (location, trimming, hunks, classification,
//                 gates) on a 5,000-segment transcript of timed, scored words, against a bare
//                 word split of the same 5,000 segment texts. Counters: `plan_p50_ms` (target
//                 < 50), `bare_split_p50_ms`, `ratio_p50`, and `view_p50_ms`, building the
//                 numbered view the plan reads (once per tool call).
//   recheck       hearing 20 spans of real speech again through the tool host (media choice, span
//                 decodes, the compute permit, the shared engine with each span's terms boosted)
//                 against a bare loop of the same span decodes and recognitions on the same
//                 resident engine. The model is the random-weight Parakeet of tools/gen_parakeet.py.
//                 Counters: `p50_ms`, `bare_p50_ms`, `ratio_p50` (target <= 1.1).
//
// Environment: TALVORA_EDITS_BENCH_ITERATIONS (default 15). Needs /usr/bin/python3 with
// python3-onnx and numpy for the model. Only a release build gives meaningful figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "app/app_state.hpp"
#include "assistant/app_tool_host.hpp"
#include "assistant/edit_plan.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "support/transcript_text.hpp"
#include "transcript/word.hpp"
#include "util/process.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace a = tl::assistant;
using Clock = std::chrono::steady_clock;
using talvora_bench::must;

int iterations() {
  const char* v = std::getenv("TALVORA_EDITS_BENCH_ITERATIONS");
  return v ? std::max(1, std::atoi(v)) : 15;
}

template <typename F>
double p50_ms(int n, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return talvora_bench::percentile(ms, 0.5);
}

void plan_batch(benchmark::State& state) {
  talvora_bench::TranscriptText text;
  std::mt19937 rng(11);
  std::vector<a::EditSegmentInput> segments;
  double t = 0;
  for (int i = 0; i < 5000; ++i) {
    a::EditSegmentInput s{i + 1, "Speaker", text.segment(rng), "", t, t};
    std::vector<tl::transcript::Word> words;
    for (const auto& w : a::split_words(s.text)) {
      words.push_back({w, t, t + 0.3, 0.5 + 0.5 * std::uniform_real_distribution<double>()(rng)});
      t += 0.3;
    }
    s.end = t;
    s.words_json = a::words_to_json(words);
    segments.push_back(std::move(s));
  }
  const a::EditTranscript view = a::build_edit_transcript(segments, "en", false);
  std::vector<a::ProposedEdit> edits;
  for (int k = 0; k < 300; ++k) {
    const auto& seg = view.segments[static_cast<std::size_t>(k) * 16];
    if (seg.words.size() < 2) continue;
    const std::string old = seg.words[1].text + " " + seg.words[0].text;  // not where it stands: a refusal
    edits.push_back({seg.id, 1, k % 10 == 0 ? old : seg.words[1].text, seg.words[1].text + "s"});
  }
  for (auto _ : state) {
    const double plan = p50_ms(iterations(), [&] {
      benchmark::DoNotOptimize(a::plan_edit_batch(view, {"Morvane", "New York"}, tl::settings::EditProfile::clean, edits));
    });
    const double bare = p50_ms(iterations(), [&] {
      std::size_t n = 0;
      for (const auto& s : segments) n += a::split_words(s.text).size();
      benchmark::DoNotOptimize(n);
    });
    const double build = p50_ms(iterations(), [&] { benchmark::DoNotOptimize(a::build_edit_transcript(segments, "en", false)); });
    state.counters["plan_p50_ms"] = plan;
    state.counters["bare_split_p50_ms"] = bare;
    state.counters["ratio_p50"] = plan / bare;
    state.counters["view_p50_ms"] = build;
    state.counters["edits"] = static_cast<double>(edits.size());
  }
}

void recheck(benchmark::State& state) {
  talvora_bench::BenchDir dir;
  const auto models = dir.path() / "models";
  auto gen = tl::util::run({.program = "/usr/bin/python3",
                            .args = {std::string(TALVORA_SOURCE_DIR) + "/tools/gen_parakeet.py", models.string()}},
                           {.capture_stdout = true, .capture_stderr = true});
  if (!gen || !gen->status.success()) throw std::runtime_error("gen_parakeet.py failed: " + (gen ? gen->stderr_data : gen.error()));
  ::setenv("TALVORA_MODELS_DIR", models.c_str(), 1);
  auto app = must(tl::startup::headless_start({.data_dir = dir.path() / "data", .start_background_tasks = false}));
  const std::filesystem::path media = std::string(TALVORA_DEPS_DIR) + "/samples/jfk.wav";
  tl::jobs::Job job;
  job.id = "bench";
  job.original_path = media.string();
  std::vector<a::AudioCheckItem> items;
  for (int i = 0; i < 20; ++i) {
    const double start = (i % 7) * 1.0;
    items.push_back({start, start + 4.5, {"country", "Country"}});
  }
  a::AppToolHost host(app.state());
  const std::string model(a::kRecheckModel);
  const auto encoder = models / "parakeet-ultra-encoder.onnx";
  must(host.recheck_edits_audio(job, items));  // loads the engine
  for (auto _ : state) {
    const double ours = p50_ms(iterations(), [&] { benchmark::DoNotOptimize(must(host.recheck_edits_audio(job, items))); });
    const double bare = p50_ms(iterations(), [&] {
      for (const auto& item : items) {
        auto audio = must(tl::pipeline::decode_media_span(media, item.start, item.end));
        benchmark::DoNotOptimize(must(app.state().stt->stt_transcribe(model, encoder, std::move(audio.samples), std::nullopt,
                                                                      std::nullopt, tl::pipeline::stt::HotwordHint{item.terms},
                                                                      false)));
      }
    });
    state.counters["p50_ms"] = ours;
    state.counters["bare_p50_ms"] = bare;
    state.counters["ratio_p50"] = ours / bare;
  }
}

}  // namespace

BENCHMARK(plan_batch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(recheck)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
