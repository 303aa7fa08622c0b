// The windowed speaker path on the generated random-weight models, against bare ONNX Runtime runs of
// the same two models on the same tensors, and the speaker clustering against a bare pass over all
// pairwise cosine distances, each measured in the same run.
//
//   pyannote_windowed/120   two minutes of real speech (the jfk sample, repeated): segmentation
//                           windows, powerset decoding, alignment, runs, one embedding per run,
//                           clustering. Counters: `ratio` = ours / bare (the segmentation session on
//                           every window tensor and the embedding session on every run's feature
//                           tensor, built beforehand), `s_per_audio_min` ours, `bare_s_per_audio_min`,
//                           `runs` embeddings per pass.
//   pyannote_clustering/10000  cluster_or_enumerate of 10,000 random 256-value embeddings around eight
//                           voices (a three-hour recording's runs) with the free speaker count.
//                           Counters: `ratio` = ours / bare (every pairwise cosine distance with
//                           the norms computed once), `bare_ms`.
//
// The models come from tools/gen_pyannote.py (run with /usr/bin/python3 into a throw-away folder);
// the sample from the dependency cache (TALVORA_DEPS_DIR), decoded with ffmpeg on PATH. Random
// weights cost the same compute as real ones, so the times stand for the real models'.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "onnx/env.hpp"
#include "onnx/tensor.hpp"
#include "pipeline/diarization/pyannote/clustering.hpp"
#include "pipeline/diarization/pyannote/embedding.hpp"
#include "pipeline/diarization/pyannote/fbank.hpp"
#include "pipeline/diarization/pyannote/segmentation.hpp"
#include "support/bench_support.hpp"
#include "util/process.hpp"

namespace {

namespace py = talvora_offline_lib::pipeline::diarization::pyannote;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;
using talvora_bench::must;

constexpr double kAudioSeconds = 120.0;

std::filesystem::path deps_dir() {
  const char* env = std::getenv("TALVORA_DEPS_DIR");
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(TALVORA_DEPS_DIR);
}

const std::vector<float>& speech() {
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
    const auto total = static_cast<std::size_t>(kAudioSeconds * 16000);
    all.reserve(total);
    while (all.size() < total) all.insert(all.end(), one.begin(), one.begin() + std::min(one.size(), total - all.size()));
    return all;
  }();
  return samples;
}

struct Models {
  talvora_bench::BenchDir dir;
  std::filesystem::path segmentation, embedding;
  Models() {
    auto out = util::run({.program = "/usr/bin/python3",
                          .args = {std::string(TALVORA_TOOLS_DIR) + "/gen_pyannote.py", dir.path().string()}},
                         {.capture_stderr = true});
    if (!out || !out->status.success())
      throw std::runtime_error("gen_pyannote.py failed: " + (out ? out->stderr_data : out.error()));
    segmentation = dir.path() / "pyannote-segmentation-3.0.onnx";
    embedding = dir.path() / "wespeaker-resnet34.onnx";
  }
};

const Models& models() {
  static const Models m;
  return m;
}

Ort::Session open_session(const std::filesystem::path& model) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  options.SetIntraOpNumThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 3)));
  return Ort::Session(talvora_offline_lib::onnx::ort_env(), model.c_str(), options);
}

std::vector<float> window_buffer(const std::vector<float>& samples, std::uint64_t start) {
  std::vector<float> buffer(py::kWindowSamples, 0.0f);
  const std::uint64_t end = std::min<std::uint64_t>(samples.size(), start + py::kWindowSamples);
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start), samples.begin() + static_cast<std::ptrdiff_t>(end),
            buffer.begin());
  return buffer;
}

// Our path from samples to speaker labels; returns the kept runs' sample ranges (for the reference).
std::vector<std::pair<std::uint64_t, std::uint64_t>> windowed_diarization(Ort::Session& segmentation,
                                                                          Ort::Session& embedding,
                                                                          const py::FbankTables& tables,
                                                                          const std::vector<float>& samples) {
  const auto starts = py::window_starts(samples.size());
  std::vector<float> logits;
  logits.reserve(starts.size() * py::kLogitsPerWindow);
  const char* in_names[] = {"input_values"};
  const char* out_names[] = {"logits"};
  for (std::uint64_t s : starts) {
    Ort::Value input = must(talvora_offline_lib::onnx::make_f32_tensor(
        {1, 1, static_cast<std::int64_t>(py::kWindowSamples)}, window_buffer(samples, s)));
    auto out = segmentation.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    const auto view = must(talvora_offline_lib::onnx::ort_extract_f32_tensor(out.front()));
    if (view.values.size() != py::kLogitsPerWindow) throw std::runtime_error("segmentation output size");
    logits.insert(logits.end(), view.values.begin(), view.values.end());
  }
  auto activity = must(py::powerset_to_multilabel(logits));
  py::align_window_speakers(activity, starts.size());
  const auto grid = py::merge_window_activity(activity, starts.size());
  const double audio_end = static_cast<double>(samples.size()) / 16000.0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::vector<std::vector<float>> embeddings;
  for (const auto& run : py::extract_speaker_runs(grid)) {
    const double a = static_cast<double>(run.start) * py::kFrameSeconds;
    if (std::min(static_cast<double>(run.end) * py::kFrameSeconds, audio_end) - a < 0.025) continue;
    const auto range = py::embedding_sample_range(run.start, run.end, samples.size());
    const std::span<const float> slice(samples.data() + range.first, range.second - range.first);
    embeddings.push_back(must(py::speaker_embedding(tables, embedding, slice)));
    ranges.push_back(range);
  }
  benchmark::DoNotOptimize(py::cluster_or_enumerate(embeddings, std::nullopt));
  return ranges;
}

void BM_windowed(benchmark::State& state) {
  const auto& samples = speech();
  auto segmentation = open_session(models().segmentation);
  auto embedding = open_session(models().embedding);
  const py::FbankTables tables;

  // The reference's inputs, built outside its timing: every window tensor and every run's features.
  const auto ranges = windowed_diarization(segmentation, embedding, tables, samples);
  std::vector<Ort::Value> window_tensors, feature_tensors;
  for (std::uint64_t s : py::window_starts(samples.size()))
    window_tensors.push_back(must(talvora_offline_lib::onnx::make_f32_tensor(
        {1, 1, static_cast<std::int64_t>(py::kWindowSamples)}, window_buffer(samples, s))));
  for (const auto& [first, end] : ranges) {
    auto f = must(py::fbank_features(tables, std::span<const float>(samples.data() + first, end - first)));
    const auto frames = static_cast<std::int64_t>(f.size() / py::kFbankBins);
    feature_tensors.push_back(must(talvora_offline_lib::onnx::make_f32_tensor({1, frames, 80}, std::move(f))));
  }
  const char* seg_in[] = {"input_values"};
  const char* seg_out[] = {"logits"};
  const char* emb_in[] = {"feats"};
  const char* emb_out[] = {"embs"};

  const auto bare = [&] {
    for (auto& t : window_tensors) benchmark::DoNotOptimize(segmentation.Run(Ort::RunOptions{nullptr}, seg_in, &t, 1, seg_out, 1));
    for (auto& t : feature_tensors) benchmark::DoNotOptimize(embedding.Run(Ort::RunOptions{nullptr}, emb_in, &t, 1, emb_out, 1));
  };
  const auto seconds = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const auto ours = [&] { benchmark::DoNotOptimize(windowed_diarization(segmentation, embedding, tables, samples)); };
  double ours_total = 0, bare_total = 0;
  bool ours_first = true;
  for (auto _ : state) {
    // Alternating which one goes first evens out a machine whose load drifts.
    double ours_s = 0;
    if (ours_first) {
      ours_s = seconds(ours);
      bare_total += seconds(bare);
    } else {
      bare_total += seconds(bare);
      ours_s = seconds(ours);
    }
    ours_first = !ours_first;
    ours_total += ours_s;
    state.SetIterationTime(ours_s);
  }
  const auto runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  const double minutes = kAudioSeconds / 60.0;
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["s_per_audio_min"] = ours_total / runs / minutes;
  state.counters["bare_s_per_audio_min"] = bare_total / runs / minutes;
  state.counters["windows"] = static_cast<double>(window_tensors.size());
  state.counters["runs"] = static_cast<double>(ranges.size());
}
BENCHMARK(BM_windowed)->Name("pyannote_windowed/120")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<std::vector<float>> voices_embeddings(std::size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(8, std::vector<float>(py::kEmbeddingSize));
  for (auto& c : centres)
    for (float& v : c) v = normal(rng);
  std::vector<std::vector<float>> e(n, std::vector<float>(py::kEmbeddingSize));
  for (auto& x : e) {
    const auto& c = centres[rng() % centres.size()];
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = c[k] + normal(rng);
  }
  return e;
}

// The reference: every pairwise cosine distance, with the same arithmetic, into one triangle.
float bare_distances(const std::vector<std::vector<float>>& e) {
  const std::size_t n = e.size();
  std::vector<float> norms(n);
  for (std::size_t i = 0; i < n; ++i) norms[i] = std::sqrt(py::dot_f32(e[i], e[i]));
  std::vector<float> d(n * (n - 1) / 2);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) d[at++] = 1.0f - py::dot_f32(e[i], e[j]) / (norms[i] * norms[j]);
  benchmark::DoNotOptimize(d.data());
  return d[d.size() / 2];
}

void BM_clustering(benchmark::State& state) {
  const auto embeddings = voices_embeddings(static_cast<std::size_t>(state.range(0)));
  double ours_total = 0, bare_total = 0;
  std::int32_t clusters = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto labels = py::cluster_or_enumerate(embeddings, std::nullopt);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare_distances(embeddings));
    const auto t2 = Clock::now();
    clusters = *std::max_element(labels.begin(), labels.end()) + 1;
    const double ours_s = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours_s;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours_s);
  }
  const auto runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / runs;
  state.counters["clusters"] = clusters;
}
BENCHMARK(BM_clustering)->Name("pyannote_clustering")->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
