// How often a running job reports progress, and how soon a cancel ends it, through the command
// table of a headless back end on a 5-minute recording (the pipeline benchmark's synthetic speech,
// two espeak-ng voices, whisper base.en under the small model's file name, Silero VAD).
//
//   progress/speech_5min
//       `enqueue_job` to `done`. Counters: `max_gap_s` the longest wall time between two progress
//       events of the job, `max_gap_recognise_s` the same within the recognition stage (target: at
//       most 5 s of work on an otherwise idle machine), `max_step_audio_s` the recognition stage's
//       largest percentage step in seconds of audio (what one report covers, whatever the load),
//       `events` the job's progress events, `falls` how often the percentage went down within a
//       stage (must be 0), `job_s` and `audio_s`.
//   cancel/during_recognition
//       A job of the same file is cancelled through `cancel_job` once recognition has run for
//       `TALVORA_BENCH_CANCEL_AFTER_S` (default 3 s); three rounds. Counters: `shown_s` from the
//       call to the job's `cancelling` event, `ended_s` (the longest of the rounds) and
//       `ended_mean_s` from the call to its `cancelled` event (target: at most 2 s on an otherwise
//       idle machine).
//
// The wall times follow the machine's load: `load_start` and `load_end` are the 1-minute load
// averages. Threads: TALVORA_BENCH_THREADS (default 4).
//
// Run the release build: build/release/bench/progress_cancel_bench 2>/dev/null
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "support/speech_fixture.hpp"

namespace {

namespace startup = talvora_offline_lib::startup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using talvora_bench::BenchDir;

constexpr const char* kModelId = "whisper-small";
constexpr const char* kModelFile = "ggml-small-q5_1.bin";
// The stage of the recognition itself in the job's progress events.
constexpr const char* kRecognise = "transcribe";

fs::path deps_dir() { return TALVORA_DEPS_DIR; }

double env_number(const char* name, double fallback) {
  if (const char* v = std::getenv(name)) {
    const double n = std::atof(v);
    if (n > 0) return n;
  }
  return fallback;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One transcription event of a job, with when it was seen.
struct Seen {
  double at_s;
  Json payload;
};

class Product {
 public:
  Product(const fs::path& root, int threads) {
    const fs::path models = root / "models";
    fs::create_directories(models);
    fs::create_symlink(deps_dir() / "models" / "ggml-base.en.bin", models / kModelFile);
    fs::create_symlink(deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");
    ::setenv("TALVORA_MODELS_DIR", models.c_str(), 1);
    ::setenv("TALVORA_WHISPER_THREADS", std::to_string(threads).c_str(), 1);
    app_.emplace(talvora_bench::must(startup::headless_start({.data_dir = root / "data"})));
  }
  ~Product() {
    ::unsetenv("TALVORA_MODELS_DIR");
    ::unsetenv("TALVORA_WHISPER_THREADS");
  }

  std::string enqueue(const fs::path& media) {
    const Json payload = {{"request", {{"path", media.string()}, {"model_id", kModelId}, {"language", "en"}}}};
    auto reply = app_->call("enqueue_job", payload.dump());
    if (!reply) throw std::runtime_error("enqueue_job: " + reply.error().dump());
    return reply->get<std::string>();
  }

  void cancel(const std::string& job_id) {
    auto reply = app_->call("cancel_job", Json{{"jobId", job_id}}.dump());
    if (!reply) throw std::runtime_error("cancel_job: " + reply.error().dump());
  }

  // The job's transcription events until `until` says stop (or the job ends), each with the time
  // it was seen since `start`.
  template <typename Until>
  std::vector<Seen> follow(const std::string& job_id, Clock::time_point start, Until until) {
    std::vector<Seen> seen;
    for (;;) {
      for (const auto& e : app_->events().take()) {
        if (e.name != "transcription-event") continue;
        Json p = Json::parse(e.payload_json);
        if (p.value("job_id", Json()) != job_id) continue;
        seen.push_back({since(start), std::move(p)});
        const std::string kind = seen.back().payload["event"];
        if (until(seen.back()) || kind == "done" || kind == "error" || kind == "cancelled") return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void clear_events() { app_->events().clear(); }

 private:
  std::optional<startup::HeadlessApp> app_;
};

struct Fixture {
  BenchDir dir;
  fs::path wav;
  double audio_s = 0;
  std::optional<Product> product;

  Fixture() {
    const auto said = talvora_bench::utterances(dir.path());
    auto audio = talvora_bench::speech_with_pauses(said, 300.0 - 20.0, 20.0, false);
    wav = dir.path() / "recording.wav";
    talvora_bench::write_wav_s16(wav, audio.samples);
    audio_s = static_cast<double>(audio.samples.size()) / talvora_bench::kSpeechRate;
    product.emplace(dir.path(), static_cast<int>(env_number("TALVORA_BENCH_THREADS", 4)));
    // The engine and the VAD are loaded by a first short job.
    const std::string warm = product->enqueue(deps_dir() / "samples" / "jfk.wav");
    const auto ended = product->follow(warm, Clock::now(), [](const Seen&) { return false; });
    if (ended.back().payload["event"] != "done") throw std::runtime_error("warm-up job ended " + ended.back().payload.dump());
    product->clear_events();
  }
};

void BM_progress(benchmark::State& state) {
  try {
    Fixture f;
    const double load_start = load_average();
    double max_gap = 0, max_gap_recognise = 0, max_step = 0, job_s = 0;
    int events = 0, falls = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      const std::string id = f.product->enqueue(f.wav);
      const auto seen = f.product->follow(id, start, [](const Seen&) { return false; });
      job_s = seen.back().at_s;
      if (seen.back().payload["event"] != "done") throw std::runtime_error("job ended " + seen.back().payload.dump());
      std::optional<double> last_at;
      std::map<std::string, double> last_percent;
      std::optional<double> last_recognise_at;
      for (const auto& s : seen) {
        if (s.payload["event"] != "progress") continue;
        ++events;
        const std::string stage = s.payload.value("stage", "");
        const double percent = s.payload.value("percent", 0.0);
        if (last_at) max_gap = std::max(max_gap, s.at_s - *last_at);
        last_at = s.at_s;
        if (auto it = last_percent.find(stage); it != last_percent.end()) {
          if (percent < it->second) ++falls;
          if (stage == kRecognise) max_step = std::max(max_step, (percent - it->second) / 100.0 * f.audio_s);
        }
        last_percent[stage] = percent;
        if (stage == kRecognise) {
          if (last_recognise_at) max_gap_recognise = std::max(max_gap_recognise, s.at_s - *last_recognise_at);
          last_recognise_at = s.at_s;
        }
      }
      state.SetIterationTime(job_s);
    }
    state.counters["max_gap_s"] = max_gap;
    state.counters["max_gap_recognise_s"] = max_gap_recognise;
    state.counters["max_step_audio_s"] = max_step;
    state.counters["events"] = events;
    state.counters["falls"] = falls;
    state.counters["job_s"] = job_s;
    state.counters["audio_s"] = f.audio_s;
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_cancel(benchmark::State& state) {
  try {
    Fixture f;
    const double after_s = env_number("TALVORA_BENCH_CANCEL_AFTER_S", 3.0);
    const double load_start = load_average();
    double shown = 0, ended = 0, ended_sum = 0;
    for (auto _ : state) {
      const std::string id = f.product->enqueue(f.wav);
      // Recognition under way for a while, so that a decode is running when the cancel comes.
      std::optional<double> recognising_since;
      const auto running = f.product->follow(id, Clock::now(), [&](const Seen& s) {
        if (s.payload["event"] == "progress" && s.payload.value("stage", "") == kRecognise && !recognising_since)
          recognising_since = s.at_s;
        return recognising_since && s.at_s - *recognising_since >= after_s;
      });
      if (running.back().payload["event"] != "progress") throw std::runtime_error("job ended " + running.back().payload.dump());
      // Events keep coming while the bench waits for one past the mark; the cancel follows the
      // first event seen after it.
      const auto asked = Clock::now();
      f.product->cancel(id);
      std::optional<double> shown_at;
      const auto after = f.product->follow(id, asked, [&](const Seen& s) {
        if (s.payload["event"] == "cancelling" && !shown_at) shown_at = s.at_s;
        return false;
      });
      if (after.back().payload["event"] != "cancelled") throw std::runtime_error("job ended " + after.back().payload.dump());
      shown = std::max(shown, shown_at.value_or(after.back().at_s));
      ended = std::max(ended, after.back().at_s);
      ended_sum += after.back().at_s;
      state.SetIterationTime(after.back().at_s);
      f.product->clear_events();
    }
    state.counters["shown_s"] = shown;
    state.counters["ended_s"] = ended;
    state.counters["ended_mean_s"] = ended_sum / static_cast<double>(state.iterations());
    state.counters["after_s"] = after_s;
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(BM_progress)->Name("progress/speech_5min")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_cancel)->Name("cancel/during_recognition")->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
