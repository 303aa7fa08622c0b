// Silero VAD over ten minutes of real speech: our whole-recording scan against a bare ONNX Runtime
// loop over the same windows, same model, same thread count, measured in the same run.
//
//   vad_scan/600   vad_speech_spans over 600 s of audio (the jfk sample, repeated). Counters:
//                  `ratio` = ours / bare (target: at most 1.1), `bare_ms` the reference's time per
//                  scan, `rtf` our real-time factor (scan seconds per audio second).
//
// TALVORA_BENCH_THREADS replaces the thread count (default: the product's own, vad_intra_threads).
// Needs the dependency cache (TALVORA_DEPS_DIR) for the model and the sample, and ffmpeg on PATH.
// Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "onnx/env.hpp"
#include "pipeline/vad.hpp"
#include "util/process.hpp"

namespace {

namespace pl = talvora_offline_lib::pipeline;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 600.0;

std::filesystem::path deps_dir() {
  const char* env = std::getenv("TALVORA_DEPS_DIR");
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(TALVORA_DEPS_DIR);
}

// Ten minutes of 16 kHz speech: the decoded jfk sample end to end.
const std::vector<float>& ten_minutes() {
  static const std::vector<float> samples = [] {
    const auto mp3 = deps_dir() / "samples" / "jfk.mp3";
    auto out = util::run({.program = "ffmpeg",
                          .args = {"-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,pipe", "-i",
                                   "file:" + mp3.string(), "-f", "f32le", "-ac", "1", "-ar", "16000", "pipe:1"}},
                         {.capture_stdout = true});
    if (!out || !out->status.success()) throw std::runtime_error("ffmpeg could not decode jfk.mp3");
    std::vector<float> one(out->stdout_data.size() / sizeof(float));
    std::memcpy(one.data(), out->stdout_data.data(), one.size() * sizeof(float));
    std::vector<float> all;
    const auto total = static_cast<std::size_t>(kAudioSeconds * pl::kVadSampleRate);
    all.reserve(total);
    while (all.size() < total)
      all.insert(all.end(), one.begin(), one.begin() + std::min(one.size(), total - all.size()));
    return all;
  }();
  return samples;
}

// The reference: the model run window by window with nothing around it.
class BareVad {
 public:
  BareVad(const std::filesystem::path& model, int threads) {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(threads);
    session_ = Ort::Session(talvora_offline_lib::onnx::ort_env(), model.c_str(), options);
  }

  std::size_t scan(const std::vector<float>& samples) {
    state_.fill(0.0f);
    std::size_t speech = 0;
    const char* inputs[] = {"input", "state", "sr"};
    const char* outputs[] = {"output", "stateN"};
    const std::array<std::int64_t, 2> input_shape{1, 512};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    for (std::size_t from = 0; from < samples.size(); from += 512) {
      const std::size_t n = std::min<std::size_t>(512, samples.size() - from);
      std::memcpy(window_.data(), samples.data() + from, n * sizeof(float));
      std::fill(window_.begin() + static_cast<std::ptrdiff_t>(n), window_.end(), 0.0f);
      std::array<Ort::Value, 3> in{
          Ort::Value::CreateTensor<float>(memory_, window_.data(), window_.size(), input_shape.data(), 2),
          Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), state_shape.data(), 3),
          Ort::Value::CreateTensor<std::int64_t>(memory_, &sr_, 1, nullptr, 0)};
      auto out = session_.Run(Ort::RunOptions{nullptr}, inputs, in.data(), 3, outputs, 2);
      if (out[0].GetTensorData<float>()[0] >= 0.5f) ++speech;
      std::memcpy(state_.data(), out[1].GetTensorData<float>(), state_.size() * sizeof(float));
    }
    return speech;
  }

 private:
  Ort::Session session_{nullptr};
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, 512> window_{};
  std::array<float, 256> state_{};
  std::int64_t sr_ = 16000;
};

void BM_vad_scan(benchmark::State& state) {
  const auto model = deps_dir() / "models" / "silero_vad_v5.onnx";
  int threads = pl::vad_intra_threads();
  if (const char* v = std::getenv("TALVORA_BENCH_THREADS"); v && std::atoi(v) > 0) threads = std::atoi(v);
  const auto& samples = ten_minutes();
  auto ours = pl::open_silero_vad(model, threads);
  if (!ours) {
    state.SkipWithError(ours.error().c_str());
    return;
  }
  BareVad bare(model, threads);
  double ours_total = 0, bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto scan = pl::vad_speech_spans(*ours, samples, [] { return true; });
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare.scan(samples));
    const auto t2 = Clock::now();
    if (!scan) {
      state.SkipWithError(scan.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(scan->spans.data());
    const double ours_s = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours_s;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours_s);
  }
  const auto runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / runs;
  state.counters["rtf"] = ours_total / runs / kAudioSeconds;
  state.counters["threads"] = threads;
}
BENCHMARK(BM_vad_scan)->Name("vad_scan/600")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
