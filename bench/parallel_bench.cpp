// Recognition beside diarization against the same work done one stage after the other, measured in
// the same run on the same recording.
//
//   parallel_vs_sequential/two_voices_10min
//       A 10-minute recording of two espeak-ng voices taking turns with short pauses, made at run
//       time. Three jobs through the command table of a headless back end until `done`, all with the
//       same model (whisper base.en) and the generated diarization models:
//         sequential_s   the job with diarization, parallel flag off (diarize, then recognise);
//         parallel_s     the same job with the parallel flag on, made to take the parallel path
//                        (TALVORA_PARALLEL_ALWAYS=1);
//         picked_s       the same job with the parallel flag on, on the path the job run picks
//                        (recognition that takes every core runs the sequential path);
//         alone_s        the parallel job with diarization off (recognition alone, the reference).
//       From the parallel job's "parallel arms done" line: diarize_arm_s and whisper_arm_s.
//       Counters: `ratio` = parallel_s / sequential_s (below 1 when the overlap pays);
//       `ratio_picked` = picked_s / sequential_s (target: at most 1.0);
//       `excess` = (parallel_s − alone_s) / diarize_arm_s: what running diarization beside
//       recognition added to recognition alone, in units of the diarizer's own cost (target: at
//       most 1). `load_start` and `load_end` are the 1-minute load averages.
//
// Threads: TALVORA_BENCH_THREADS gives the jobs a thread count (default: none, every core).
//
// The engine and the VAD are loaded by a warm-up job first; every job then runs with the model
// resident. The diarizer is a random-weight Sortformer model of the real size, made at run time by
// tools/gen_sortformer.py (random weights cost what real ones do).
//
// Run the release build: build/release/bench/parallel_bench 2>/dev/null
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "support/speech_fixture.hpp"
#include "util/process.hpp"

namespace {

namespace startup = talvora_offline_lib::startup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using talvora_bench::BenchDir;

constexpr const char* kModelId = "whisper-small";
constexpr const char* kModelFile = "ggml-small-q5_1.bin";

fs::path deps_dir() { return TALVORA_DEPS_DIR; }

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

std::optional<int> bench_threads() {
  if (const char* v = std::getenv("TALVORA_BENCH_THREADS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return std::nullopt;
}

// Sets TALVORA_PARALLEL_ALWAYS for one job.
struct ForceParallel {
  explicit ForceParallel(bool on) {
    if (on) ::setenv("TALVORA_PARALLEL_ALWAYS", "1", 1);
    else ::unsetenv("TALVORA_PARALLEL_ALWAYS");
  }
  ~ForceParallel() { ::unsetenv("TALVORA_PARALLEL_ALWAYS"); }
};

struct JobTimes {
  double wall_s = 0;
  double diarize_arm_s = 0;
  double whisper_arm_s = 0;
};

// A headless back end over a fresh folder whose models folder holds base.en, the Silero VAD and the
// generated diarization models.
class Product {
 public:
  explicit Product(const fs::path& root) {
    const fs::path models = root / "models";
    fs::create_directories(models);
    fs::create_symlink(deps_dir() / "models" / "ggml-base.en.bin", models / kModelFile);
    fs::create_symlink(deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");
    // The random-weight Sortformer model at full size, under the catalog's file names.
    const fs::path model = models / "nemotron3-diar-int8.onnx";
    auto made = talvora_offline_lib::util::run(
        {.program = "/usr/bin/python3",
         .args = {std::string(TALVORA_SOURCE_DIR) + "/tools/gen_sortformer.py", model.string(), "--external-data"}},
        {.capture_stdout = true, .capture_stderr = true});
    if (!made || !made->status.success())
      throw std::runtime_error("gen_sortformer.py failed: " + (made ? made->stderr_data : made.error()));
    ::setenv("TALVORA_MODELS_DIR", models.c_str(), 1);
    if (const auto threads = bench_threads()) ::setenv("TALVORA_WHISPER_THREADS", std::to_string(*threads).c_str(), 1);
    app_.emplace(talvora_bench::must(startup::headless_start({.data_dir = root / "data"})));
  }
  ~Product() {
    ::unsetenv("TALVORA_MODELS_DIR");
    ::unsetenv("TALVORA_WHISPER_THREADS");
  }

  JobTimes import_to_done(const fs::path& media, bool parallel, bool diarize, bool force = false) {
    const ForceParallel forced(force);
    Json payload = {{"request",
                     {{"path", media.string()},
                      {"model_id", kModelId},
                      {"language", "en"},
                      {"parallel", parallel},
                      {"enable_diarization", diarize},
                      {"max_speakers", 2}}}};

    app_->events().clear();
    const auto start = Clock::now();
    auto reply = app_->call("enqueue_job", payload.dump());
    if (!reply) throw std::runtime_error("enqueue_job: " + reply.error().dump());
    const std::string job_id = reply->get<std::string>();
    static const std::regex kArms(R"(parallel arms done: diarize (\d+) ms, whisper (\d+) ms.*)");
    JobTimes times;
    for (;;) {
      for (const auto& e : app_->events().take()) {
        if (e.name != "transcription-event") continue;
        const Json p = Json::parse(e.payload_json);
        if (p.value("job_id", Json()) != job_id) continue;
        const std::string kind = p["event"];
        const std::string message = p.value("message", "");
        std::smatch m;
        if (std::regex_match(message, m, kArms)) {
          times.diarize_arm_s = std::stod(m[1]) / 1000.0;
          times.whisper_arm_s = std::stod(m[2]) / 1000.0;
        }
        if (diarize && message.starts_with("Transcribing without speaker labels"))
          throw std::runtime_error("no diarizer: " + message);
        if (kind == "done") {
          times.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
          return times;
        }
        if (kind == "error" || kind == "cancelled") throw std::runtime_error("job ended " + e.payload_json);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::optional<startup::HeadlessApp> app_;
};

void BM_two_voices_10min(benchmark::State& state) {
  try {
    BenchDir dir;
    const auto said = talvora_bench::utterances(dir.path());
    auto audio = talvora_bench::speech_with_pauses(said, 560.0, 40.0, false);
    const fs::path wav = dir.path() / "two_voices.wav";
    talvora_bench::write_wav_s16(wav, audio.samples);

    Product product(dir.path());
    // Loads the engine, the VAD and the diarizer.
    (void)product.import_to_done(deps_dir() / "samples" / "jfk.wav", true, true);

    double sequential = 0, parallel = 0, picked = 0, alone = 0, diarize_arm = 0, whisper_arm = 0;
    const double load_start = load_average();
    for (auto _ : state) {
      sequential += product.import_to_done(wav, false, true).wall_s;
      const JobTimes p = product.import_to_done(wav, true, true, true);
      parallel += p.wall_s;
      diarize_arm += p.diarize_arm_s;
      whisper_arm += p.whisper_arm_s;
      picked += product.import_to_done(wav, true, true).wall_s;
      alone += product.import_to_done(wav, true, false).wall_s;
      state.SetIterationTime(p.wall_s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sequential_s"] = sequential / n;
    state.counters["parallel_s"] = parallel / n;
    state.counters["alone_s"] = alone / n;
    state.counters["diarize_arm_s"] = diarize_arm / n;
    state.counters["whisper_arm_s"] = whisper_arm / n;
    state.counters["picked_s"] = picked / n;
    state.counters["ratio"] = parallel / sequential;
    state.counters["ratio_picked"] = picked / sequential;
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();
    state.counters["excess"] = diarize_arm > 0 ? (parallel - alone) / diarize_arm : 0.0;
    state.counters["audio_s"] = static_cast<double>(audio.samples.size()) / talvora_bench::kSpeechRate;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(BM_two_voices_10min)
    ->Name("parallel_vs_sequential/two_voices_10min")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
