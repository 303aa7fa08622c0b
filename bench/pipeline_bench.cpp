// The whole transcription pipeline against bare whisper.cpp, measured in the same run.
//
//   import_to_done/speech_5min
//       A 5-minute recording of continuous synthetic speech (two espeak-ng voices, short pauses
//       between sentences), made at run time. Ours: `enqueue_job` through the command table of a
//       headless back end until the job's `done` event (media probe, job row, queue, decode, VAD,
//       chunking, recognition chunk by chunk, punctuation, reflow and the result transaction).
//       Reference: one bare whisper_full over the same samples with the same model file (whisper
//       base.en), decoding parameters and thread count. Counter `ratio` = ours / bare
//       (target: at most 1.05).
//   import_to_done/speech_10min_40pct_silence
//       A 10-minute recording: 6 minutes of the same speech with 4 minutes of silence spread as
//       uneven pauses between the sentences. Same two sides. Counter `speedup` = bare / ours
//       (target: at least 1.3, from skipping the silence); `ratio` as above.
//
// Both sides run once with the model resident: one warm-up job (the jfk sample) loads the engine
// and the VAD before the timed job, and the bare context is loaded before its timed run. `bare_s`
// and `ours_s` are the wall times, `audio_s` the length of the recording.
//
// Run the release build: build/release/bench/pipeline_bench 2>/dev/null
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "startup/headless.hpp"
#include "support/bare_whisper.hpp"
#include "support/bench_support.hpp"
#include "support/speech_fixture.hpp"

namespace {

namespace app = talvora_offline_lib::app;
namespace startup = talvora_offline_lib::startup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using talvora_bench::BenchDir;

// base.en stands in for the catalog's small whisper model: the job names that model and finds the
// weights under its file name. The id also decides the alignment heads, for ours and the bare side.
constexpr const char* kModelId = "whisper-small";
constexpr const char* kModelFile = "ggml-small-q5_1.bin";

fs::path deps_dir() { return TALVORA_DEPS_DIR; }
fs::path base_en() { return deps_dir() / "models" / "ggml-base.en.bin"; }

// The thread count our whisper decode takes for a job that names none: every online CPU, at most 16.
int decode_threads() {
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 4 : static_cast<int>(std::min(online, 16u));
}

// A headless back end over a fresh folder whose models folder holds base.en and the Silero VAD.
class Product {
 public:
  explicit Product(const fs::path& root) {
    const fs::path models = root / "models";
    fs::create_directories(models);
    fs::create_symlink(base_en(), models / kModelFile);
    fs::create_symlink(deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");
    ::setenv("TALVORA_MODELS_DIR", models.c_str(), 1);
    app_.emplace(talvora_bench::must(startup::headless_start({.data_dir = root / "data"})));
  }
  ~Product() { ::unsetenv("TALVORA_MODELS_DIR"); }

  // Seconds from the enqueue call to the job's `done` event.
  double import_to_done(const fs::path& media) {
    const Json payload = {{"request", {{"path", media.string()}, {"model_id", kModelId}}}};
    app_->events().clear();
    const auto start = Clock::now();
    auto reply = app_->call("enqueue_job", payload.dump());
    if (!reply) throw std::runtime_error("enqueue_job: " + reply.error().dump());
    const std::string job_id = reply->get<std::string>();
    for (;;) {
      for (const auto& e : app_->events().take()) {
        if (e.name != "transcription-event") continue;
        const Json p = Json::parse(e.payload_json);
        if (p.value("job_id", Json()) != job_id) continue;
        const std::string kind = p["event"];
        if (kind == "done") return std::chrono::duration<double>(Clock::now() - start).count();
        if (kind == "error" || kind == "cancelled") throw std::runtime_error("job ended " + e.payload_json);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::optional<startup::HeadlessApp> app_;
};

struct Recording {
  fs::path wav;
  std::vector<float> samples;
};

Recording make_recording(const fs::path& dir, double speech_s, double pause_s, bool uneven) {
  const auto said = talvora_bench::utterances(dir);
  auto audio = talvora_bench::speech_with_pauses(said, speech_s, pause_s, uneven);
  Recording r{dir / "recording.wav", std::move(audio.samples)};
  talvora_bench::write_wav_s16(r.wav, r.samples);
  return r;
}

void run_against_bare(benchmark::State& state, double speech_s, double pause_s, bool uneven) {
  try {
    BenchDir dir;
    const Recording rec = make_recording(dir.path(), speech_s, pause_s, uneven);
    const int threads = decode_threads();

    Product product(dir.path());
    (void)product.import_to_done(deps_dir() / "samples" / "jfk.wav");  // loads the engine and the VAD
    auto bare = talvora_bench::bare_whisper_context(base_en(), kModelId);

    double ours_total = 0, bare_total = 0;
    for (auto _ : state) {
      const double bare_s = talvora_bench::bare_whisper_full(bare.get(), rec.samples, threads);
      const double ours_s = product.import_to_done(rec.wav);
      bare_total += bare_s;
      ours_total += ours_s;
      state.SetIterationTime(ours_s);
    }
    state.counters["ratio"] = ours_total / bare_total;
    state.counters["speedup"] = bare_total / ours_total;
    state.counters["ours_s"] = ours_total / static_cast<double>(state.iterations());
    state.counters["bare_s"] = bare_total / static_cast<double>(state.iterations());
    state.counters["audio_s"] = static_cast<double>(rec.samples.size()) / talvora_bench::kSpeechRate;
    state.counters["threads"] = threads;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_speech_5min(benchmark::State& state) { run_against_bare(state, 300.0 - 20.0, 20.0, false); }
void BM_speech_10min_40pct_silence(benchmark::State& state) { run_against_bare(state, 360.0, 240.0, true); }

BENCHMARK(BM_speech_5min)->Name("import_to_done/speech_5min")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_speech_10min_40pct_silence)
    ->Name("import_to_done/speech_10min_40pct_silence")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
