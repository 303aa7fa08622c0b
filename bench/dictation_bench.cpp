// Dictation's wait after the user stops speaking, against bare whisper.cpp on the same audio.
//
//   dictation_latency  a dictation session over a microphone fed in real time (30 ms buffers on the
//                      clock): a little room noise, "please send the report today" (espeak-ng,
//                      resampled by sox), then room noise until the result. Timed from the moment
//                      the last spoken sample reached the microphone to the `dictation-event`
//                      result, through the real Silero VAD, the configured trailing silence, the
//                      hand-off and the resident engine with the real base.en weights. Each round
//                      the staged utterance (what the session handed to transcription, recovered
//                      from the result's length, gain-normalised as the session does) goes through
//                      bare whisper_full with the same model file, decoding parameters and threads.
//                      Counters: `latency_ms` (ours), `bare_ms`, `silence_ms` (the configured
//                      trailing silence), `ratio` = (latency - silence) / bare (target: at most
//                      1.15), `inference_ms` (the engine's decode as the result reports it),
//                      `overhead_ms` = latency - silence - inference (what the session adds),
//                      `inference_ratio` = inference / bare, `load` (the one-minute load average
//                      when the run began). On a busy machine whisper's spinning threads make the
//                      decode times scatter widely: read `overhead_ms` and the load beside the ratio.
//
// Run the release build: build/release/bench/dictation_bench 2>/dev/null
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "app/fake_windows.hpp"
#include "capture/capture_state.hpp"
#include "dictation/manager.hpp"
#include "dictation/session.hpp"
#include "dictation/transcribe.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/stt/whisper/context.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "platform/dictation_io.hpp"
#include "support/bare_whisper.hpp"
#include "support/bench_support.hpp"
#include "support/speech_fixture.hpp"
#include "util/runtime/channel.hpp"

namespace {

namespace tol = talvora_offline_lib;
namespace dict = talvora_offline_lib::dictation;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The engine a new job gets with no settings: the small model's file, here base.en's weights.
constexpr const char* kModelId = "whisper-small";
constexpr std::size_t kBuffer = 480;  // 30 ms, as the microphone thread hands them on
constexpr float kRoomNoise = 0.0005f;

fs::path deps_dir() { return TALVORA_DEPS_DIR; }

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Remembers when the result event came.
class TimedSink final : public tol::app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (name != "dictation-event") return;
    std::lock_guard lock(mutex_);
    at_ = Clock::now();
    event_ = payload;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    at_.reset();
    event_ = nullptr;
  }
  bool arrived() {
    std::lock_guard lock(mutex_);
    return at_.has_value();
  }
  std::pair<Clock::time_point, nlohmann::ordered_json> wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::minutes(5), [&] { return at_.has_value(); }))
      throw std::runtime_error("no dictation-event within 5 minutes");
    return {*at_, event_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> at_;
  nlohmann::ordered_json event_;
};

std::vector<float> room_noise(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-kRoomNoise, kRoomNoise);
  std::vector<float> out(n);
  for (float& s : out) s = d(rng);
  return out;
}

// The utterance without the silence espeak-ng leaves around it, so that its last sample is speech.
std::vector<float> trimmed(std::vector<float> s) {
  auto loud = [](float v) { return std::fabs(v) > 0.002f; };
  const auto first = std::ranges::find_if(s, loud);
  const auto last = std::ranges::find_if(s.rbegin(), s.rend(), loud).base();
  if (first >= last) throw std::runtime_error("the utterance is silent");
  return {first, last};
}

void BM_dictation_latency(benchmark::State& state) {
  talvora_bench::BenchDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  const fs::path model = deps_dir() / "models" / "ggml-base.en.bin";
  fs::create_symlink(deps_dir() / "models" / "silero_vad_v5.onnx", models / "silero-vad-v5.onnx");
  fs::create_symlink(model, models / "ggml-small-q5_1.bin");
  ::unsetenv("TALVORA_MODELS_DIR");
  const double load = load_average();

  std::vector<float> words = trimmed(talvora_bench::speak("en-us", "please send the report today", dir.path()));
  std::mt19937 rng(7);
  std::vector<float> fed = room_noise(16000 * 3 / 10, rng);
  const std::size_t speech_end = fed.size() + words.size();
  fed.insert(fed.end(), words.begin(), words.end());

  tol::pipeline::stt::whisper::route_whisper_logs();
  auto sink = std::make_shared<TimedSink>();
  auto services = std::make_shared<dict::DictationServices>();
  services->events = sink;
  // The widget's window as the host has it; its show and hide return at once there too.
  auto windows = std::make_shared<tol::app::FakeWindows>();
  windows->add(std::string(dict::kWidgetLabel));
  services->windows = windows;
  services->stt = std::make_shared<tol::pipeline::stt::SttState>();
  services->data_dir = dir.path();
  services->io = std::make_shared<tol::platform::DictationIo>();
  services->mic_owner = std::make_shared<tol::capture::MicOwner>();
  using Buffers = tol::util::runtime::BoundedChannel<std::vector<float>>;
  std::shared_ptr<Buffers> buffers;
  std::shared_ptr<std::atomic<bool>> mic_stop;
  services->open_mic = [&](std::size_t capacity) -> tol::Result<dict::OpenedMic> {
    buffers = std::make_shared<Buffers>(capacity);
    mic_stop = std::make_shared<std::atomic<bool>>(false);
    return dict::OpenedMic{mic_stop, [b = buffers](const tol::util::runtime::CancellationToken& cancel,
                                                   tol::util::runtime::Deadline d) { return b->recv(cancel, d); }};
  };
  auto manager = std::make_shared<dict::DictationManager>(services);
  const double silence_ms = static_cast<double>(dict::dictation_manager_config(*manager).silence_to_end_ms);

  const int threads = tol::pipeline::stt::whisper::decode_thread_count(std::nullopt);
  auto bare = talvora_bench::bare_whisper_context(model, kModelId);

  // One session: feeds the microphone on the clock until the result, answers the latency and the
  // staged samples.
  double inference_total = 0;  // the engine's own time, as the result reports it
  auto round = [&]() -> std::pair<double, std::vector<float>> {
    sink->clear();
    if (auto started = dict::start_dictation_session(manager, std::nullopt); !started)
      throw std::runtime_error("start_dictation: " + started.error().text());
    std::vector<float> heard = fed;
    Clock::time_point spoken{};
    auto next = Clock::now();
    // As the microphone thread does, feeding ends once the session stops the microphone.
    for (std::size_t at = 0; !mic_stop->load() && !sink->arrived(); at += kBuffer) {
      while (heard.size() < at + kBuffer) {
        auto more = room_noise(kBuffer, rng);
        heard.insert(heard.end(), more.begin(), more.end());
      }
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(30);
      (void)buffers->send(std::vector<float>(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                             heard.begin() + static_cast<std::ptrdiff_t>(at + kBuffer)));
      if (at < speech_end && at + kBuffer >= speech_end) spoken = Clock::now();
      if (at > 16000 * 60) throw std::runtime_error("the session did not end within a minute of audio");
    }
    buffers->close();
    auto [arrived, event] = sink->wait();
    if (event["event"] != "result") throw std::runtime_error("dictation ended with " + event.dump());
    const auto staged_n = static_cast<std::size_t>(std::llround(event["duration_s"].template get<double>() * 16000.0));
    if (staged_n > heard.size()) throw std::runtime_error("staged more than was fed");
    std::vector<float> staged(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(staged_n));
    tol::pipeline::normalize_gain(staged);
    inference_total += event["inference_ms"].template get<double>();
    return {std::chrono::duration<double>(arrived - spoken).count(), std::move(staged)};
  };

  // One untimed round each: the engine's load and first-use allocations are not what is compared.
  {
    auto [latency, staged] = round();
    talvora_bench::bare_whisper_full(bare.get(), staged, threads);
  }
  double ours_total = 0, bare_total = 0;
  inference_total = 0;
  for (auto _ : state) {
    auto [latency, staged] = round();
    bare_total += talvora_bench::bare_whisper_full(bare.get(), staged, threads);
    ours_total += latency;
    state.SetIterationTime(latency);
  }
  const double runs = static_cast<double>(state.iterations());
  const double latency_ms = ours_total * 1000.0 / runs;
  const double bare_ms = bare_total * 1000.0 / runs;
  state.counters["latency_ms"] = latency_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["silence_ms"] = silence_ms;
  state.counters["ratio"] = bare_ms > 0 ? (latency_ms - silence_ms) / bare_ms : 0;
  // What the session adds around the engine: end-of-utterance detection past the trailing silence,
  // the hand-off and the result; and the engine's decode against the bare one.
  const double inference_ms = inference_total / runs;
  state.counters["inference_ms"] = inference_ms;
  state.counters["overhead_ms"] = latency_ms - silence_ms - inference_ms;
  state.counters["inference_ratio"] = bare_ms > 0 ? inference_ms / bare_ms : 0;
  state.counters["threads"] = threads;
  state.counters["load"] = load;
  dict::dictation_manager_cancel(*manager);
}
BENCHMARK(BM_dictation_latency)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
