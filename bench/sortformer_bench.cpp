// The Sortformer streaming diarizer against a bare ONNX Runtime loop over the same chunks, same
// model, same thread count, measured in the same run.
//
//   sortformer_diarize/180   sortformer_diarize over 3 minutes of audio (a chirp with noise) on
//                            the random-weight model of tools/gen_sortformer.py at its default
//                            size (17 blocks of about the real model's cost per frame, weights in a
//                            .data file). Reference: the same session options, run chunk by chunk
//                            over the same chunk tensors (computed before timing) with a cache and
//                            FIFO of the sizes the stream has at that chunk (empty, then 264 and
//                            40 frames), without our features, cache updates, compression or
//                            post-processing. Both sides run once untimed first. Counters:
//                            `ratio` = ours / bare (target: at most 1.05), `ours_s_per_min` and
//                            `bare_s_per_min` (seconds per minute of audio), `threads`.
//
// Needs Debian's /usr/bin/python3 with python3-onnx and numpy for the model. Log lines go to
// standard error; run with 2>/dev/null for a clean table. Only a release build gives meaningful
// figures (the sanitizers slow our C++ side, not ONNX Runtime's).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "onnx/env.hpp"
#include "pipeline/diarization/sortformer/engine.hpp"
#include "pipeline/diarization/sortformer/engine_state.hpp"
#include "pipeline/diarization/sortformer/features.hpp"
#include "support/bench_support.hpp"
#include "util/process.hpp"

namespace {

namespace sf = talvora_offline_lib::pipeline::diarization::sortformer;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 180.0;
constexpr std::size_t kChunkFrames = 2720;
constexpr std::size_t kWindowFrames = 3040;

int bench_threads() {
  const unsigned online = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(online / 2, 1u, 8u));
}

std::vector<float> chirp_with_noise(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000.0);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double cycle = std::fmod(t, 10.0);  // a 10 s sweep, repeated
    const double phase = 2.0 * std::numbers::pi * (100.0 * cycle + 6900.0 * cycle * cycle / 20.0);
    out[i] = static_cast<float>(0.3 * std::sin(phase)) + noise(rng);
  }
  return out;
}

std::filesystem::path generate_model(const std::filesystem::path& dir) {
  const auto path = dir / "nemotron3-diar-int8.onnx";
  auto out = util::run({.program = "/usr/bin/python3",
                        .args = {std::string(TALVORA_SOURCE_DIR) + "/tools/gen_sortformer.py", path.string(),
                                 "--external-data"}},
                       {.capture_stdout = true, .capture_stderr = true});
  if (!out || !out->status.success())
    throw std::runtime_error("gen_sortformer.py failed: " + (out ? out->stderr_data : out.error()));
  return path;
}

// One padded chunk tensor per chunk window, as the engine builds them.
std::vector<std::vector<float>> chunk_tensors(const std::vector<float>& samples) {
  const sf::SortformerFrontEnd front_end;
  const std::size_t frames = sf::sortformer_frame_count(samples.size());
  const std::size_t chunks = std::max<std::size_t>(1, (frames + kChunkFrames - 1) / kChunkFrames);
  std::vector<std::vector<float>> out;
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t start = k * kChunkFrames, end = std::min(frames, start + kWindowFrames);
    auto feats = talvora_bench::must(sf::sortformer_features(samples, start, end, front_end));
    feats.resize((end - start + 7) / 8 * 8 * sf::kMelBins, 0.0f);
    out.push_back(std::move(feats));
  }
  return out;
}

class BareSortformer {
 public:
  BareSortformer(const std::filesystem::path& model, int threads) {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    session_ = Ort::Session(talvora_offline_lib::onnx::ort_env(), model.c_str(), options);
  }

  float run(std::vector<std::vector<float>>& chunks) {
    float sink = 0.0f;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      const std::int64_t s = k == 0 ? 0 : 264, f = k == 0 ? 0 : 40;
      cache_.assign(static_cast<std::size_t>(std::max<std::int64_t>(s, 1)) * 512, 0.0f);
      fifo_.assign(static_cast<std::size_t>(std::max<std::int64_t>(f, 1)) * 512, 0.0f);
      std::array<std::int64_t, 3> lengths{static_cast<std::int64_t>(chunks[k].size() / sf::kMelBins), s, f};
      const std::array<std::int64_t, 3> chunk_shape{1, lengths[0], 128}, cache_shape{1, s, 512}, fifo_shape{1, f, 512};
      const std::array<std::int64_t, 1> one{1};
      std::vector<float>& chunk = chunks[k];
      std::array<Ort::Value, 6> in{
          Ort::Value::CreateTensor<float>(memory_, chunk.data(), chunk.size(), chunk_shape.data(), 3),
          Ort::Value::CreateTensor<std::int64_t>(memory_, &lengths[0], 1, one.data(), 1),
          Ort::Value::CreateTensor<float>(memory_, cache_.data(), static_cast<std::size_t>(s) * 512, cache_shape.data(), 3),
          Ort::Value::CreateTensor<std::int64_t>(memory_, &lengths[1], 1, one.data(), 1),
          Ort::Value::CreateTensor<float>(memory_, fifo_.data(), static_cast<std::size_t>(f) * 512, fifo_shape.data(), 3),
          Ort::Value::CreateTensor<std::int64_t>(memory_, &lengths[2], 1, one.data(), 1)};
      auto out = session_.Run(Ort::RunOptions{nullptr}, kIn, in.data(), in.size(), kOut, 3);
      sink += out[1].GetTensorData<float>()[0];
    }
    return sink;
  }

 private:
  static constexpr const char* kIn[] = {"chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo", "fifo_lengths"};
  static constexpr const char* kOut[] = {"preds_diar", "preds_hires", "chunk_pre_encode_embs"};
  Ort::Session session_{nullptr};
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> cache_, fifo_;
};

void BM_sortformer_diarize(benchmark::State& state) {
  talvora_bench::BenchDir dir;
  const auto model = generate_model(dir.path());
  const int threads = bench_threads();
  const std::vector<float> samples = chirp_with_noise(kAudioSeconds);
  auto chunks = chunk_tensors(samples);
  auto ours = sf::load_sortformer(model, static_cast<std::uint32_t>(threads));
  if (!ours) {
    state.SkipWithError(ours.error().c_str());
    return;
  }
  BareSortformer bare(model, threads);
  // One untimed pass each, so neither side pays the session's first-run allocations in the figures.
  if (auto warm = sf::sortformer_diarize(**ours, samples, {}); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  benchmark::DoNotOptimize(bare.run(chunks));
  double ours_total = 0, bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto runs = sf::sortformer_diarize(**ours, samples, {});
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare.run(chunks));
    const auto t2 = Clock::now();
    if (!runs) {
      state.SkipWithError(runs.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(runs->data());
    ours_total += std::chrono::duration<double>(t1 - t0).count();
    bare_total += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double minutes = kAudioSeconds / 60.0;
  state.counters["ratio"] = ours_total / bare_total;
  state.counters["ours_s_per_min"] = ours_total / n / minutes;
  state.counters["bare_s_per_min"] = bare_total / n / minutes;
  state.counters["threads"] = threads;
}

BENCHMARK(BM_sortformer_diarize)->Arg(static_cast<int>(kAudioSeconds))->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
