// The NER pass over a transcript of 200 ordinary segments and 4 long ones (several windows each) on
// the generated random-weight token classifier, against a bare ONNX Runtime loop over the same
// windows (ids prepared beforehand; one Run per window, no decoding), timed in the same run on
// sessions with the same options.
//
// Counters: ratio = ours / bare (target at most 1.1 in a release build: tokenising, decoding and
// merging add little to the model's own work), bare_ms, tokenize_ms (the tokenizer's share of ours,
// timed apart), windows.
#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <string>
#include <vector>

#include "jobs/resources.hpp"
#include "onnx/env.hpp"
#include "onnx/session.hpp"
#include "pii_detect/ner_onnx.hpp"
#include "settings/pii_profile.hpp"
#include "support/bench_support.hpp"
#include "util/process.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;

struct Model {
  talvora_bench::BenchDir dir;
  Model() {
    auto out = util::run({.program = "/usr/bin/python3",
                          .args = {std::string(TALVORA_TOOLS_DIR) + "/gen_pii_ner.py", dir.path().string()}},
                         {.capture_stderr = true});
    if (!out || !out->status.success())
      throw std::runtime_error("gen_pii_ner.py failed: " + (out ? out->stderr_data : out.error()));
  }
  std::filesystem::path onnx() const { return dir.path() / pp::kNerModelFile; }
  std::filesystem::path tokenizer() const { return dir.path() / pp::kNerTokenizerFile; }
};

std::vector<pp::DetectionLine> transcript() {
  static const char* kWords[] = {"so", "Anna", "Berg", "told", "me", "that", "the", "office", "in", "Lisbon",
                                 "will", "close", "early", "because", "Jan", "from", "Acme", "is", "visiting"};
  std::vector<pp::DetectionLine> out;
  for (std::size_t i = 0; i < 204; ++i) {
    const std::size_t words = i < 200 ? 40 : 1200;
    std::string text;
    for (std::size_t w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += kWords[(i * 7 + w) % std::size(kWords)];
    }
    out.push_back({text, i});
  }
  return out;
}

void BM_ner(benchmark::State& state) {
  static const Model model;
  const auto lines = transcript();
  pp::NerSlot slot;
  slot.model = talvora_bench::must(pp::ner_session_builder(model.onnx(), model.tokenizer()));
  const auto categories = tl::settings::default_pii_profile().categories;

  const int threads = static_cast<int>(
      std::clamp<std::uint32_t>(tl::jobs::preferred_core_count(tl::jobs::default_resource_probe().hardware()), 1, 16));
  Ort::SessionOptions options = talvora_bench::must(tl::onnx::layout_session_options("bare", threads));
  Ort::Session bare(tl::onnx::ort_env(), model.onnx().c_str(), options);
  std::vector<std::vector<std::int64_t>> windows;
  for (const auto& line : lines) {
    const auto tokens = talvora_bench::must(pp::ner_encode(slot.model->tokenizer, line.text));
    for (auto& w : pp::ner_window_ids(tokens)) windows.push_back(std::move(w));
  }
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<const char*, 2> names{"input_ids", "attention_mask"};
  const char* output = "logits";
  auto run_bare = [&] {
    float sink = 0;
    for (auto& ids : windows) {
      std::vector<std::int64_t> mask(ids.size(), 1);
      const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
      std::array<Ort::Value, 2> inputs{
          Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), 2),
          Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), 2)};
      auto out = bare.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), 2, &output, 1);
      sink += out[0].GetTensorData<float>()[0];
    }
    return sink;
  };
  // One untimed round each: the first run of every window length sets up the sessions' buffers.
  talvora_bench::must(pp::ner_inference(slot, lines, categories));
  benchmark::DoNotOptimize(run_bare());

  double ours_total = 0;
  double bare_total = 0;
  double tokenize_total = 0;  // the tokenizer's share of ours, measured apart
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto mentions = talvora_bench::must(pp::ner_inference(slot, lines, categories));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(run_bare());
    const auto t2 = Clock::now();
    for (const auto& line : lines) benchmark::DoNotOptimize(pp::ner_encode(slot.model->tokenizer, line.text));
    tokenize_total += std::chrono::duration<double>(Clock::now() - t2).count();
    found = mentions.size();
    const double ours_s = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours_s;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours_s);
  }
  const auto runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / runs;
  state.counters["tokenize_ms"] = tokenize_total * 1000.0 / runs;
  state.counters["windows"] = static_cast<double>(windows.size());
  state.counters["mentions"] = static_cast<double>(found);
}
BENCHMARK(BM_ner)->Name("pii_ner/204_segments")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
