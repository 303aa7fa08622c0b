// The whole transcription pipeline against whisper.cpp's own command-line tool, measured in the same
// run on the same file, model and thread count, with the word error rate of both.
//
//   import_to_done/speech_5min
//       A 5-minute recording of synthetic speech (a planning meeting's script, never said twice,
//       the sentences read by two espeak-ng voices in turn, short pauses between them), made at run
//       time. Ours: `enqueue_job` through the command table of a headless
//       back end until the job's `done` event (media probe, job row, queue, decode, VAD, chunking,
//       recognition, punctuation, reflow and the result transaction). Reference: `whisper-cli`,
//       built in this build from the same whisper.cpp sources the product links, on the same WAV
//       file with the same model file (whisper base.en) and thread count, greedy with best-of 5; its
//       time is the process's wall time, model load included. Counter `ratio` = ours / cli
//       (target: at most 0.85), our side keeping its DTW word times.
//   import_to_done/speech_10min_40pct_silence
//       A 10-minute recording: 6 minutes of the same script with 4 minutes of silence spread as
//       uneven pauses between the sentences. Counter `speedup` = cli / ours (target: at least 1.3).
//
// A second reference, `cli_dtw`: the same command line asking for the word times our side keeps
// with every attention explicit (`-nfa -dtw base.en`, what the unpatched whisper.cpp needs for DTW),
// so that what the word-time alignment costs shows apart from what the pipeline costs. `ratio_dtw` = ours / cli_dtw,
// `speedup_dtw` = cli_dtw / ours, `wer_cli_dtw` its word error rate.
//
// A third, `cli_mc0`: whisper-cli's defaults with `-mc 0`, so that each of its 30-s views is decoded
// without the text of the views before it, as each of our windows is (`wer_cli_mc0`, `cli_mc0_s`).
// TALVORA_BENCH_SCRIPT=repeated uses the dozen sentences the other benches say, round after round:
// there the text before a view already holds the words the view is about to hear.
//
// Work, counted rather than timed, so that it reads the same on a loaded machine: `enc_ours` and
// `enc_cli` are encoder passes (one per 30-s view), `steps_ours` the decoder steps of our side (one
// per decoder and token; fall-back passes decode with best-of 5), `fallbacks_cli` the command-line
// tool's fall-back count. `threads_ours` is the mean thread count our decodes ran with (a window
// decoded while the voice detector still scans leaves the scan one). `load_start` and `load_end` are
// the 1-minute load averages.
//
// `wer_ours` and `wer_cli` are the word error rates against the sentences that were said (lower
// case, punctuation dropped); ours may not be worse. `ours_s`, `cli_s` are wall times, `audio_s` the
// length of the recording. Our side runs with the model resident: one warm-up job (the jfk sample)
// loads the engine and the VAD first.
//
// TALVORA_BENCH_TEXT_DIR=<folder> writes what was said and what each side wrote (reference.txt,
// ours.txt, cli.txt, cli_dtw.txt, cli_mc0.txt), to read the errors behind the rates.
//
// Rounds: TALVORA_BENCH_ROUNDS (default 3). Each round runs whisper-cli's three command lines and
// then our side, once each, so that the machine's drift falls on every side alike. `ratio` and
// `speedup` are the medians of the rounds' own ratios, with the lowest and highest beside them
// (`ratio_min`, `ratio_max`, `speedup_min`, `speedup_max`); the times are medians; a word error rate
// is the worst of its side's rounds.
//
// Threads: TALVORA_BENCH_THREADS (default 4) for both sides; the machine is shared, so note the load
// average beside the figures. TALVORA_JOIN_CHUNKS=0 shows our figure with one decode per chunk.
//
// Run the release build: build/release/bench/pipeline_bench 2>/dev/null
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "pipeline/stt/whisper/decode.hpp"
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

// TALVORA_BENCH_ROUNDS (default 3): how many times each side hears the file.
int bench_rounds() {
  if (const char* v = std::getenv("TALVORA_BENCH_ROUNDS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 3;
}

struct Timed {
  double seconds = 0;
  std::string text;
  double encoder_passes = 0;
  double decoder_steps = 0;
  double fallbacks = 0;
  double threads = 0;  // our side: the mean thread count of its decodes
};

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The figure before `unit` on the line of whisper's timing summary that names `what`: "encode time
// = 1.0 ms / 12 runs" gives 12 for ("encode time", "runs").
double summary_figure(const std::string& log, const std::string& what, const std::string& unit) {
  const auto at = log.find(what);
  if (at == std::string::npos) return -1;
  const auto end = log.find('\n', at);
  const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const auto u = line.find(" " + unit);
  if (u == std::string::npos) return -1;
  auto b = line.find_last_of("/=", u);
  if (b == std::string::npos) return -1;
  return std::atof(line.c_str() + b + 1);
}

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
    const auto work_before = talvora_offline_lib::pipeline::stt::whisper::decode_work_so_far();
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
          const auto work = talvora_offline_lib::pipeline::stt::whisper::decode_work_so_far();
          const double decodes = static_cast<double>(work.decodes - work_before.decodes);
          return {seconds,
                  transcript(job_id),
                  static_cast<double>(work.encoder_passes - work_before.encoder_passes),
                  static_cast<double>(work.decoder_steps - work_before.decoder_steps),
                  0,
                  decodes > 0 ? static_cast<double>(work.threads - work_before.threads) / decodes : 0};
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

// whisper-cli on the WAV file, greedy with best-of 5 as our decoding policy, with `extra` options;
// its text output.
Timed whisper_cli(const fs::path& wav, const fs::path& out_dir, int threads, const std::vector<std::string>& extra = {}) {
  const fs::path prefix = out_dir / "cli";
  std::vector<std::string> args = {"-m", base_en().string(), "-f", wav.string(), "-t", std::to_string(threads), "-l",
                                   "en", "-bs", "1", "-bo", "5", "-otxt", "-of", prefix.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto start = Clock::now();
  auto ran = util::run({.program = TALVORA_WHISPER_CLI, .args = args}, {.capture_stdout = true, .capture_stderr = true});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ran || !ran->status.success()) throw std::runtime_error("whisper-cli failed");
  std::ifstream in(prefix.string() + ".txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string& log = ran->stderr_data;
  return {seconds, text.str(), summary_figure(log, "encode time", "runs"), 0, summary_figure(log, "fallbacks", "p")};
}

// The median of `values` (the mean of the middle two for an even count; 0 for none).
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void run_against_cli(benchmark::State& state, double speech_s, double pause_s, bool uneven) {
  try {
    BenchDir dir;
    const char* script = std::getenv("TALVORA_BENCH_SCRIPT");
    const bool repeated = script && std::string_view(script) == "repeated";
    const auto said = repeated ? talvora_bench::utterances(dir.path()) : std::vector<std::vector<float>>{};
    const auto meeting = repeated ? talvora_bench::RenderedScript{}
                                  : talvora_bench::render_script(talvora_bench::meeting_script(), dir.path());
    auto audio = repeated ? talvora_bench::speech_with_pauses(said, speech_s, pause_s, uneven)
                          : talvora_bench::speech_with_pauses(meeting.in_order, speech_s, pause_s, uneven);
    const fs::path wav = dir.path() / "recording.wav";
    talvora_bench::write_wav_s16(wav, audio.samples);
    const int threads = bench_threads();
    const int rounds = bench_rounds();

    Product product(dir.path(), threads);
    (void)product.import_to_done(deps_dir() / "samples" / "jfk.wav");  // loads the engine and the VAD

    // One list per side, a figure per round; a round runs every side once, in turn.
    std::vector<double> ours_s, cli_s, cli_dtw_s, cli_mc0_s, ratio, speedup, ratio_dtw, speedup_dtw;
    double wer_ours = 0, wer_cli = 0, wer_cli_dtw = 0, wer_cli_mc0 = 0;
    Timed cli, ours;
    const double load_start = load_average();
    for (auto _ : state) {
      for (int round = 0; round < rounds; ++round) {
        cli = whisper_cli(wav, dir.path(), threads);
        const Timed cli_dtw = whisper_cli(wav, dir.path(), threads, {"-nfa", "-dtw", "base.en"});
        const Timed cli_mc0 = whisper_cli(wav, dir.path(), threads, {"-mc", "0"});
        ours = product.import_to_done(wav);
        ours_s.push_back(ours.seconds);
        cli_s.push_back(cli.seconds);
        cli_dtw_s.push_back(cli_dtw.seconds);
        cli_mc0_s.push_back(cli_mc0.seconds);
        ratio.push_back(ours.seconds / cli.seconds);
        speedup.push_back(cli.seconds / ours.seconds);
        ratio_dtw.push_back(ours.seconds / cli_dtw.seconds);
        speedup_dtw.push_back(cli_dtw.seconds / ours.seconds);
        // The worst of the rounds, should a side not write the same text every time.
        wer_ours = std::max(wer_ours, talvora_bench::word_error_rate(audio.reference, ours.text));
        wer_cli = std::max(wer_cli, talvora_bench::word_error_rate(audio.reference, cli.text));
        wer_cli_dtw = std::max(wer_cli_dtw, talvora_bench::word_error_rate(audio.reference, cli_dtw.text));
        wer_cli_mc0 = std::max(wer_cli_mc0, talvora_bench::word_error_rate(audio.reference, cli_mc0.text));
        if (const char* texts = std::getenv("TALVORA_BENCH_TEXT_DIR")) {
          const fs::path to(texts);
          std::ofstream(to / "reference.txt") << audio.reference << '\n';
          std::ofstream(to / "ours.txt") << ours.text << '\n';
          std::ofstream(to / "cli.txt") << cli.text;
          std::ofstream(to / "cli_dtw.txt") << cli_dtw.text;
          std::ofstream(to / "cli_mc0.txt") << cli_mc0.text;
        }
      }
      state.SetIterationTime(median(ours_s));
    }
    state.counters["rounds"] = rounds;
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["speedup"] = median(speedup);
    state.counters["speedup_min"] = *std::min_element(speedup.begin(), speedup.end());
    state.counters["speedup_max"] = *std::max_element(speedup.begin(), speedup.end());
    state.counters["ours_s"] = median(ours_s);
    state.counters["cli_s"] = median(cli_s);
    state.counters["ratio_dtw"] = median(ratio_dtw);
    state.counters["speedup_dtw"] = median(speedup_dtw);
    state.counters["cli_dtw_s"] = median(cli_dtw_s);
    state.counters["wer_cli_dtw"] = wer_cli_dtw;
    state.counters["cli_mc0_s"] = median(cli_mc0_s);
    state.counters["wer_cli_mc0"] = wer_cli_mc0;
    state.counters["wer_ours"] = wer_ours;
    state.counters["wer_cli"] = wer_cli;
    state.counters["audio_s"] = static_cast<double>(audio.samples.size()) / talvora_bench::kSpeechRate;
    state.counters["threads"] = threads;
    state.counters["enc_ours"] = ours.encoder_passes;
    state.counters["enc_cli"] = cli.encoder_passes;
    state.counters["steps_ours"] = ours.decoder_steps;
    state.counters["threads_ours"] = ours.threads;
    state.counters["fallbacks_cli"] = cli.fallbacks;
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();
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
