// The whole transcription pipeline against whisper.cpp's own command-line tool, measured in the same
// run on the same file, model and thread count, with the word error rate of both.
//
//   import_to_done/speech_5min
//       A 5-minute recording of synthetic speech (two espeak-ng voices, short pauses between
//       sentences), made at run time. Ours: `enqueue_job` through the command table of a headless
//       back end until the job's `done` event (media probe, job row, queue, decode, VAD, chunking,
//       recognition, punctuation, reflow and the result transaction). Reference: `whisper-cli`,
//       built in this build from the same whisper.cpp sources the product links, on the same WAV
//       file with the same model file (whisper base.en) and thread count, greedy with best-of 5; its
//       time is the process's wall time, model load included. Counter `ratio` = ours / cli
//       (target: at most 1.05).
//   import_to_done/speech_10min_40pct_silence
//       A 10-minute recording: 6 minutes of the same speech with 4 minutes of silence spread as
//       uneven pauses between the sentences. Counter `speedup` = cli / ours (target: at least 1.3).
//
// `wer_ours` and `wer_cli` are the word error rates against the sentences that were said (lower
// case, punctuation dropped); ours may not be worse. `ours_s`, `cli_s` are wall times, `audio_s` the
// length of the recording. Our side runs with the model resident: one warm-up job (the jfk sample)
// loads the engine and the VAD first.
//
// Threads: TALVORA_BENCH_THREADS (default 4) for both sides; the machine is shared, so note the load
// average beside the figures. TALVORA_JOIN_CHUNKS=0 shows our figure with one decode per chunk.
//
// Run the release build: build/release/bench/pipeline_bench 2>/dev/null
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "support/speech_fixture.hpp"
#include "support/word_error_rate.hpp"
#include "util/process.hpp"

namespace {

namespace app = talvora_offline_lib::app;
namespace startup = talvora_offline_lib::startup;
namespace util = talvora_offline_lib::util;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using talvora_bench::BenchDir;

// base.en stands in for the catalog's small whisper model: the job names that model and finds the
// weights under its file name.
constexpr const char* kModelId = "whisper-small";
constexpr const char* kModelFile = "ggml-small-q5_1.bin";

fs::path deps_dir() { return TALVORA_DEPS_DIR; }
fs::path base_en() { return deps_dir() / "models" / "ggml-base.en.bin"; }

int bench_threads() {
  if (const char* v = std::getenv("TALVORA_BENCH_THREADS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 4;
}

struct Timed {
  double seconds = 0;
  std::string text;
};

// A headless back end over a fresh folder whose models folder holds base.en and the Silero VAD.
class Product {
 public:
  Product(const fs::path& root, int threads) {
    const fs::path models = root / "models";
    fs::create_directories(models);
    fs::create_symlink(base_en(), models / kModelFile);
    fs::create_symlink(deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");
    ::setenv("TALVORA_MODELS_DIR", models.c_str(), 1);
    ::setenv("TALVORA_WHISPER_THREADS", std::to_string(threads).c_str(), 1);
    app_.emplace(talvora_bench::must(startup::headless_start({.data_dir = root / "data"})));
  }
  ~Product() {
    ::unsetenv("TALVORA_MODELS_DIR");
    ::unsetenv("TALVORA_WHISPER_THREADS");
  }

  // From the enqueue call to the job's `done` event, and the stored transcript's text.
  Timed import_to_done(const fs::path& media) {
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
        if (kind == "done") {
          const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
          return {seconds, transcript(job_id)};
        }
        if (kind == "error" || kind == "cancelled") throw std::runtime_error("job ended " + e.payload_json);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string transcript(const std::string& job_id) {
    auto job = app_->call("get_job", Json{{"jobId", job_id}}.dump());
    if (!job) throw std::runtime_error("get_job: " + job.error().dump());
    std::string text;
    for (const auto& s : (*job)["segments"]) text += s.value("text", "") + " ";
    return text;
  }

  std::optional<startup::HeadlessApp> app_;
};

// whisper-cli on the WAV file, greedy with best-of 5 as our decoding policy; its text output.
Timed whisper_cli(const fs::path& wav, const fs::path& out_dir, int threads) {
  const fs::path prefix = out_dir / "cli";
  const auto start = Clock::now();
  auto ran = util::run({.program = TALVORA_WHISPER_CLI,
                        .args = {"-m", base_en().string(), "-f", wav.string(), "-t", std::to_string(threads), "-l",
                                 "en", "-bs", "1", "-bo", "5", "-np", "-otxt", "-of", prefix.string()}},
                       {.capture_stdout = true, .capture_stderr = true});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ran || !ran->status.success()) throw std::runtime_error("whisper-cli failed");
  std::ifstream in(prefix.string() + ".txt");
  std::stringstream text;
  text << in.rdbuf();
  return {seconds, text.str()};
}

void run_against_cli(benchmark::State& state, double speech_s, double pause_s, bool uneven) {
  try {
    BenchDir dir;
    const auto said = talvora_bench::utterances(dir.path());
    auto audio = talvora_bench::speech_with_pauses(said, speech_s, pause_s, uneven);
    const fs::path wav = dir.path() / "recording.wav";
    talvora_bench::write_wav_s16(wav, audio.samples);
    const int threads = bench_threads();

    Product product(dir.path(), threads);
    (void)product.import_to_done(deps_dir() / "samples" / "jfk.wav");  // loads the engine and the VAD

    double ours_total = 0, cli_total = 0, wer_ours = 0, wer_cli = 0;
    for (auto _ : state) {
      const Timed cli = whisper_cli(wav, dir.path(), threads);
      const Timed ours = product.import_to_done(wav);
      cli_total += cli.seconds;
      ours_total += ours.seconds;
      wer_cli = talvora_bench::word_error_rate(audio.reference, cli.text);
      wer_ours = talvora_bench::word_error_rate(audio.reference, ours.text);
      state.SetIterationTime(ours.seconds);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / cli_total;
    state.counters["speedup"] = cli_total / ours_total;
    state.counters["ours_s"] = ours_total / n;
    state.counters["cli_s"] = cli_total / n;
    state.counters["wer_ours"] = wer_ours;
    state.counters["wer_cli"] = wer_cli;
    state.counters["audio_s"] = static_cast<double>(audio.samples.size()) / talvora_bench::kSpeechRate;
    state.counters["threads"] = threads;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_speech_5min(benchmark::State& state) { run_against_cli(state, 300.0 - 20.0, 20.0, false); }
void BM_speech_10min_40pct_silence(benchmark::State& state) { run_against_cli(state, 360.0, 240.0, true); }

BENCHMARK(BM_speech_5min)->Name("import_to_done/speech_5min")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_speech_10min_40pct_silence)
    ->Name("import_to_done/speech_10min_40pct_silence")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
