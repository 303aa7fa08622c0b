// The resident speech engine's whisper decode against bare whisper.cpp, measured in the same run.
//
//   whisper_decode/<threads>  one transcription of the jfk sample (11 s of real speech) with the
//                             real base.en weights through SttState::stt_transcribe (language
//                             re-detection, the full decode, word assembly and the hallucination
//                             filter), against bare whisper_full on the same samples, the same model
//                             file, the same context and decoding parameters (DTW token timestamps,
//                             greedy best-of 5, fall-back ladder) and the same threads. The language
//                             is what a caller would pass for the result ours gives: "en" for an
//                             English-only model such as base.en (ours skips detection there too),
//                             "auto" for a multilingual one (whisper.cpp's own detection pass
//                             against ours).
//                             Counter `ratio` = ours / bare (target: at most 1.05); `bare_ms` is the
//                             reference's time per run; `rtf` is ours per second of audio.
//
// Run the release build: build/release/bench/stt_bench 2>/dev/null
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/decode.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "support/bare_whisper.hpp"

namespace {

namespace stt = talvora_offline_lib::pipeline::stt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The id decides the DTW alignment setting; "whisper-small" takes the top-most-layers mode, which
// suits the base.en weights.
constexpr const char* kModelId = "whisper-small";

fs::path deps_dir() { return TALVORA_DEPS_DIR; }
fs::path model_path() { return deps_dir() / "models" / "ggml-base.en.bin"; }

const std::vector<float>& samples() {
  static const std::vector<float> s = [] {
    auto audio = talvora_offline_lib::pipeline::decode_to_f32(deps_dir() / "samples" / "jfk.wav");
    if (!audio) throw std::runtime_error(audio.error());
    return std::move(audio->samples);
  }();
  return s;
}

void BM_whisper_decode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto& audio = samples();
  stt::whisper::route_whisper_logs();
  auto engine = std::make_shared<stt::SttState>();
  if (auto loaded = engine->ensure_loaded(kModelId, model_path()); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  auto bare = talvora_bench::bare_whisper_context(model_path(), kModelId);
  // One untimed round each: first-use allocations are not what is compared.
  talvora_bench::bare_whisper_full(bare.get(), audio, threads);
  (void)engine->stt_transcribe(kModelId, model_path(), audio, std::nullopt, threads, {}, false);

  double ours_total = 0.0, bare_total = 0.0;
  for (auto _ : state) {
    bare_total += talvora_bench::bare_whisper_full(bare.get(), audio, threads);
    const auto start = Clock::now();
    auto t = engine->stt_transcribe(kModelId, model_path(), audio, std::nullopt, threads, {}, false);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (!t) {
      state.SkipWithError(t.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->text);
    ours_total += ours;
    state.SetIterationTime(ours);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / runs;
  state.counters["rtf"] = ours_total / runs / (static_cast<double>(audio.size()) / 16000.0);
}
BENCHMARK(BM_whisper_decode)->Arg(4)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
