#include "pipeline/vad.hpp"

#include <onnxruntime_cxx_api.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "models/models_folder.hpp"
#include "pipeline/onnx_env.hpp"
#include "pipeline/onnx_session.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::vad";
constexpr std::array<const char*, 3> kInputNames{"input", "state", "sr"};
constexpr std::array<const char*, 2> kOutputNames{"output", "stateN"};
constexpr std::array<std::int64_t, 2> kInputShape{1, static_cast<std::int64_t>(kVadWindow)};
constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 128};
constexpr std::string_view kVadSplitStopped = "VAD stopped";

// The float contents of an output, after checking that it is a float tensor.
Result<std::span<const float>> float_data(Ort::Value& value) {
  try {
    if (!value.IsTensor()) return err("not a tensor");
    auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return err(fmt::format("element type {} is not float", static_cast<int>(info.GetElementType())));
    }
    const std::size_t count = info.GetElementCount();
    return std::span<const float>(value.GetTensorData<float>(), count);
  } catch (const Ort::Exception& e) {
    return err(e.what());
  }
}

// The recurrent state and the inputs of one run of steps; the tensors of a step point into them.
// One session serves several of these at once: a run that steps beside another has its own.
struct StepState {
  std::array<float, kVadStateSize> state{};
  std::array<float, kVadWindow> input{};
  std::array<float, kVadStateSize> state_in{};
  std::int64_t sample_rate = kVadSampleRate;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions run_options;
};

}  // namespace

struct SileroVad::Impl {
  Ort::Session session{nullptr};
  StepState step;
};

namespace {

Result<float> run_step(Ort::Session& session, StepState& s, std::span<const float> window) {
  std::copy(window.begin(), window.end(), s.input.begin());
  s.state_in = s.state;

  std::array<Ort::Value, 3> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
  try {
    inputs[0] = Ort::Value::CreateTensor<float>(s.memory, s.input.data(), s.input.size(), kInputShape.data(),
                                                kInputShape.size());
  } catch (const Ort::Exception& e) {
    return err(fmt::format("tensor input: {}", e.what()));
  }
  try {
    inputs[1] = Ort::Value::CreateTensor<float>(s.memory, s.state_in.data(), s.state_in.size(), kStateShape.data(),
                                                kStateShape.size());
  } catch (const Ort::Exception& e) {
    return err(fmt::format("tensor state: {}", e.what()));
  }
  try {
    inputs[2] = Ort::Value::CreateTensor<std::int64_t>(s.memory, &s.sample_rate, 1, nullptr, 0);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("tensor sr: {}", e.what()));
  }

  std::vector<Ort::Value> outputs;
  try {
    outputs = session.Run(s.run_options, kInputNames.data(), inputs.data(), inputs.size(), kOutputNames.data(),
                          kOutputNames.size());
  } catch (const Ort::Exception& e) {
    return err(fmt::format("session.run: {}", e.what()));
  }
  if (outputs.size() != kOutputNames.size()) {
    return err(fmt::format("session.run: expected {} outputs, got {}", kOutputNames.size(), outputs.size()));
  }

  auto probability = float_data(outputs[0]);
  if (!probability) return err(fmt::format("extract output: {}", probability.error()));
  auto next_state = float_data(outputs[1]);
  if (!next_state) return err(fmt::format("extract stateN: {}", next_state.error()));
  if (next_state->size() != kVadStateSize) {
    return err(fmt::format("unexpected stateN length: got {}, expected {}", next_state->size(), kVadStateSize));
  }
  std::copy(next_state->begin(), next_state->end(), s.state.begin());
  return probability->empty() ? 0.0f : probability->front();
}

// The probability of window `i` of the recording (the last one filled up with zeros).
Result<float> step_window(Ort::Session& session, StepState& s, std::span<const float> samples, std::size_t i) {
  std::array<float, kVadWindow> buffer{};
  const std::size_t from = i * kVadWindow;
  const std::size_t n = std::min(kVadWindow, samples.size() - from);
  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), n, buffer.begin());
  return run_step(session, s, buffer);
}

}  // namespace

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

std::span<const float> SileroVad::state() const { return impl_->step.state; }
void SileroVad::reset_state() { impl_->step.state.fill(0.0f); }

int vad_intra_threads() { return 1; }

Result<SileroVad> open_silero_vad(const std::filesystem::path& model, int intra_threads) {
  auto impl = std::make_unique<SileroVad::Impl>();
  Ort::SessionOptions options = TRY(layout_session_options("session builder", std::clamp(intra_threads, 1, 16)));
  try {
    impl->session = Ort::Session(ort_env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("commit silero-vad model: {}", e.what()));
  }
  TLOG_INFO(kLogTarget, "Silero VAD session ready", {"path", model},
            {"inputs", fmt::format("{}", session_io_names(impl->session, true))},
            {"outputs", fmt::format("{}", session_io_names(impl->session, false))});
  return SileroVad(std::move(impl));
}

Result<float> vad_step(SileroVad& vad, std::span<const float> window) {
  if (window.size() != kVadWindow) {
    return err(fmt::format("VAD step expects {} samples, got {}", kVadWindow, window.size()));
  }
  return run_step(vad.impl_->session, vad.impl_->step, window);
}

Status load_vad_session(const std::filesystem::path& app_data_dir, VadSlot& slot) {
  auto guard = slot.write();
  if (guard->has_value()) return {};
  const std::filesystem::path folder = TRY(models::models_dir(app_data_dir));
  const std::filesystem::path path = folder / std::string(kVadModelFile);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return err("silero-vad model not downloaded");
  TRY(util::runtime::run_blocking("vad load", [&]() -> Status {
    auto opened = open_silero_vad(path);
    if (!opened) return err(opened.error());
    guard->emplace(std::move(*opened));
    return {};
  }));
  return {};
}

std::vector<VadSpan> spans_from_probabilities(std::span<const float> probabilities) {
  std::vector<VadSpan> spans;
  auto keep = [&](std::size_t start, std::size_t end) {
    if (end - start >= kVadMinSpan) {
      spans.push_back({static_cast<double>(start) * kVadWindowSeconds, static_cast<double>(end) * kVadWindowSeconds});
    }
  };
  bool in_span = false;
  std::size_t start = 0;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const bool speech = probabilities[i] >= kVadThreshold;  // NaN compares false: not speech
    if (!in_span) {
      if (speech) {
        in_span = true;
        start = i;
        quiet = 0;
      }
      continue;
    }
    if (speech) {
      quiet = 0;
      continue;
    }
    if (++quiet == kVadClosingRun) {
      keep(start, i + 1 - kVadClosingRun);
      in_span = false;
    }
  }
  if (in_span) keep(start, probabilities.size());
  return spans;
}

std::vector<VadPart> vad_parts(std::size_t windows, std::size_t threads) {
  const std::size_t most = std::max<std::size_t>(windows / kVadMinPartWindows, 1);
  const std::size_t count = std::clamp<std::size_t>(threads, 1, most);
  std::vector<VadPart> parts;
  parts.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t begin = windows * k / count;
    const std::size_t end = windows * (k + 1) / count;
    parts.push_back(VadPart{begin, end, std::min(begin, kVadLeadWindows)});
  }
  return parts;
}

namespace {

// The parts of a split scan and who is scanning them. A helper that starts after every part is
// taken leaves at once, so it may outlive the scan: it reads nothing else until it takes a part.
struct SplitScan {
  std::vector<VadPart> parts;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t next = 0;     // the first part nobody has taken
  std::size_t running = 0;  // parts being scanned
  std::optional<std::string> failure;
  std::atomic<bool> failed{false};
};

struct SplitInputs {
  Ort::Session* session = nullptr;
  std::span<const float> samples;
  std::span<float> out;
  std::function<bool()> stopped;
};

void take_parts(SplitScan& scan, const SplitInputs& in) {
  for (;;) {
    VadPart part;
    {
      std::lock_guard lock(scan.mutex);
      if (scan.next >= scan.parts.size() || scan.failure) return;
      part = scan.parts[scan.next++];
      ++scan.running;
    }
    Status scanned = [&]() -> Status {
      StepState s;
      for (std::size_t i = part.begin - part.lead; i < part.end; ++i) {
        if (scan.failed.load(std::memory_order_relaxed) || in.stopped()) return err(std::string(kVadSplitStopped));
        const float p = TRY(step_window(*in.session, s, in.samples, i));
        if (i >= part.begin) in.out[i] = p;
      }
      return {};
    }();
    std::lock_guard lock(scan.mutex);
    if (!scanned && !scan.failure) {
      scan.failure = std::move(scanned).error();
      scan.failed.store(true, std::memory_order_relaxed);
    }
    if (--scan.running == 0) scan.idle.notify_all();
  }
}

// The parts on the caller's thread and on helpers from the blocking pool, each with its own state
// over the one session (a session runs steps for several callers at once).
Result<std::vector<float>> split_scan(Ort::Session& session, std::span<const float> samples,
                                      std::vector<VadPart> parts, std::size_t windows,
                                      const std::function<bool()>& keep_going) {
  std::vector<float> probabilities(windows, 0.0f);
  auto scan = std::make_shared<SplitScan>();
  scan->parts = std::move(parts);
  std::mutex ask;
  bool told_to_stop = false;
  const SplitInputs in{&session, samples, probabilities, [&] {
                         if (!keep_going) return false;
                         std::lock_guard lock(ask);
                         if (!told_to_stop && !keep_going()) told_to_stop = true;
                         return told_to_stop;
                       }};
  for (std::size_t k = 1; k < scan->parts.size(); ++k)
    util::runtime::blocking_pool().spawn_detached([scan, &in] { take_parts(*scan, in); });
  take_parts(*scan, in);
  {
    std::unique_lock lock(scan->mutex);
    scan->idle.wait(lock, [&] { return scan->running == 0 && (scan->next >= scan->parts.size() || scan->failure); });
  }
  if (told_to_stop) return err(fmt::format("VAD stopped in a scan of {} windows", windows));
  if (scan->failure) return err(std::move(*scan->failure));
  return probabilities;
}

}  // namespace

Result<VadScan> vad_speech_spans(SileroVad& vad, std::span<const float> samples,
                                 const std::function<bool()>& keep_going, std::size_t threads) {
  vad.reset_state();
  const std::size_t windows = (samples.size() + kVadWindow - 1) / kVadWindow;
  VadScan scan;
  std::vector<VadPart> parts = vad_parts(windows, threads);
  const std::size_t part_count = parts.size();
  if (part_count > 1) {
    scan.probabilities = TRY(split_scan(vad.impl_->session, samples, std::move(parts), windows, keep_going));
  } else {
    scan.probabilities.reserve(windows);
    for (std::size_t i = 0; i < windows; ++i) {
      if (keep_going && !keep_going()) return err(fmt::format("VAD stopped at window {} of {}", i, windows));
      scan.probabilities.push_back(TRY(step_window(vad.impl_->session, vad.impl_->step, samples, i)));
    }
  }

  float min_p = std::numeric_limits<float>::infinity();
  float max_p = -std::numeric_limits<float>::infinity();
  for (float p : scan.probabilities) {
    if (std::isnan(p)) continue;
    min_p = std::min(min_p, p);
    max_p = std::max(max_p, p);
  }
  TLOG_DEBUG(kLogTarget, "Silero VAD probability span", {"n_windows", windows}, {"parts", part_count},
             {"min_p", static_cast<double>(min_p)}, {"max_p", static_cast<double>(max_p)});
  scan.spans = spans_from_probabilities(scan.probabilities);
  return scan;
}

double vad_pad_seconds() {
  constexpr double kDefault = 0.3;
  const char* env = std::getenv("TALVORA_VAD_SPEECH_PAD_MS");
  if (!env) return kDefault;
  std::string_view text(env);
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  double ms = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Infinity is refused too: an endless pad would merge the whole recording into one span.
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(ms) || ms < 0) return kDefault;
  return ms / 1000.0;
}

}  // namespace talvora_offline_lib::pipeline
