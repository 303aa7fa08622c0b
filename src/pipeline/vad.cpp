/*
 * Runs the Silero voice detector over audio samples and turns its per-window probabilities into
 * speech spans in seconds. The model is recurrent: each step feeds back the state left by the step
 * before, so windows must be given in order and the state cleared between recordings.
 * load_vad_session fills a shared slot with a session, vad_speech_spans drives vad_step across the
 * samples, and spans_from_probabilities groups the results. ONNX Runtime exceptions from loading
 * the model and running a step are caught here and returned as errors.
 */
#include "pipeline/vad.hpp"

#include <onnxruntime_cxx_api.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "models/folder_load.hpp"
#include "models/models_folder.hpp"
#include "onnx/env.hpp"
#include "onnx/session.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::vad";
// These names are passed to the model by name, and their order fixes the index of each tensor in
// vad_step: outputs[0] is the probability and outputs[1] the next state.
constexpr std::array<const char*, 3> kInputNames{"input", "state", "sr"};
constexpr std::array<const char*, 2> kOutputNames{"output", "stateN"};
constexpr std::array<std::int64_t, 2> kInputShape{1, static_cast<std::int64_t>(kVadWindow)};
constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 128};

// The float contents of an output, after checking that it is a float tensor.
Result<std::span<const float>> float_data(Ort::Value& value) {
  try {
    if (!value.IsTensor()) return err("not a tensor");
    auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return err(fmt::format("element type {} is not float", static_cast<int>(info.GetElementType())));
    }
    const std::size_t count = info.GetElementCount();
    // The span borrows the tensor's memory, so the Ort::Value has to stay alive while it is read.
    return std::span<const float>(value.GetTensorData<float>(), count);
  } catch (const Ort::Exception& e) {
    return err(e.what());
  }
}

}  // namespace

// Lives on the heap behind a unique_ptr, so moving a SileroVad leaves these buffers at the same
// address. One Impl serves one step at a time, because each step overwrites the input buffers and
// the state.
struct SileroVad::Impl {
  Ort::Session session{nullptr};
  std::array<float, kVadStateSize> state{};
  // Inputs of one step; the tensors below point into them.
  std::array<float, kVadWindow> input{};
  std::array<float, kVadStateSize> state_in{};
  std::int64_t sample_rate = kVadSampleRate;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions run_options;
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

// A view of the live state, not a copy: the next successful step or a reset changes what it shows.
std::span<const float> SileroVad::state() const { return impl_->state; }
void SileroVad::reset_state() { impl_->state.fill(0.0f); }

int vad_intra_threads() { return 1; }

Result<SileroVad> open_silero_vad(const std::filesystem::path& model, int intra_threads) {
  auto impl = std::make_unique<SileroVad::Impl>();
  // The thread count is forced into 1 to 16, so 0 becomes 1 and 40 becomes 16.
  Ort::SessionOptions options = TRY(onnx::layout_session_options("session builder", std::clamp(intra_threads, 1, 16)));
  try {
    impl->session = Ort::Session(onnx::ort_env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("commit silero-vad model: {}", e.what()));
  }
  TLOG_INFO(kLogTarget, "Silero VAD session ready", {"path", model},
            {"inputs", fmt::format("{}", onnx::session_io_names(impl->session, true))},
            {"outputs", fmt::format("{}", onnx::session_io_names(impl->session, false))});
  return SileroVad(std::move(impl));
}

// Advances the detector by one window and returns its speech probability. The window must have
// exactly kVadWindow samples; shorter tails are padded by the caller.
Result<float> vad_step(SileroVad& vad, std::span<const float> window) {
  if (window.size() != kVadWindow) {
    return err(fmt::format("VAD step expects {} samples, got {}", kVadWindow, window.size()));
  }
  SileroVad::Impl& s = *vad.impl_;
  std::copy(window.begin(), window.end(), s.input.begin());
  // The run reads this copy while s.state keeps the old values until the outputs have been
  // checked. A step that fails therefore leaves the state as it was.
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
    // A null shape with zero dimensions makes a scalar holding the sample rate.
    inputs[2] = Ort::Value::CreateTensor<std::int64_t>(s.memory, &s.sample_rate, 1, nullptr, 0);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("tensor sr: {}", e.what()));
  }

  std::vector<Ort::Value> outputs;
  try {
    outputs = s.session.Run(s.run_options, kInputNames.data(), inputs.data(), inputs.size(), kOutputNames.data(),
                            kOutputNames.size());
  } catch (const Ort::Exception& e) {
    return err(fmt::format("session.run: {}", e.what()));
  }
  if (outputs.size() != kOutputNames.size()) {
    return err(fmt::format("session.run: expected {} outputs, got {}", kOutputNames.size(), outputs.size()));
  }

  auto probability = TRY_CTX(float_data(outputs[0]), "extract output");
  auto next_state = TRY_CTX(float_data(outputs[1]), "extract stateN");
  // The length is checked before the copy below, which would otherwise run past the fixed-size
  // state array.
  if (next_state.size() != kVadStateSize) {
    return err(fmt::format("unexpected stateN length: got {}, expected {}", next_state.size(), kVadStateSize));
  }
  std::copy(next_state.begin(), next_state.end(), s.state.begin());
  return probability.empty() ? 0.0f : probability.front();
}

// The path and thread count are captured by value, since the load may still be running after the
// caller has given up waiting.
Result<SileroVad> load_silero_vad(const std::filesystem::path& model, const models::FolderWait& wait,
                                  int intra_threads) {
  return models::load_from_models_folder(
      "load the voice detector", [model, intra_threads] { return open_silero_vad(model, intra_threads); }, wait);
}

Status load_vad_session(const std::filesystem::path& app_data_dir, VadSlot& slot, const models::FolderWait& wait) {
  // The read guard is a temporary that ends with this condition, so the slot is not held during
  // the slow load.
  if (slot.read()->has_value()) return {};
  const std::filesystem::path folder = TRY(models::models_dir(app_data_dir, wait.cancel, wait.deadline));
  const std::filesystem::path path = folder / std::string(kVadModelFile);
  if (!TRY(util::outside::is_regular_file(path.string(), wait.cancel, wait.deadline)))
    return err("silero-vad model not downloaded");
  // Built on a thread of its own and stored here, after the wait: a load left behind is dropped.
  SileroVad vad = TRY(load_silero_vad(path, wait));
  // Another caller may have filled the slot in the meantime, so it is checked again under the
  // write guard. The first stored session stays and the later one is discarded.
  auto guard = slot.write();
  if (!guard->has_value()) guard->emplace(std::move(vad));
  return {};
}

// Groups windows into spans with a two-state scan. A span opens at the first window reaching the
// threshold and closes after kVadClosingRun quiet windows in a row; shorter pauses stay inside it.
// Bounds are half-open window indices, multiplied by the window length to give seconds.
std::vector<VadSpan> spans_from_probabilities(std::span<const float> probabilities) {
  std::vector<VadSpan> spans;
  auto keep = [&](std::size_t start, std::size_t end) {
    // Length is counted in windows, including short pauses inside the span. Spans below the
    // minimum are dropped without being joined to a neighbour.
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
    // The end goes back to the first quiet window. If the closing run were 3 and windows 20, 21
    // and 22 were quiet, the span would close at i = 22 with end 22 + 1 - 3 = 20.
    if (++quiet == kVadClosingRun) {
      keep(start, i + 1 - kVadClosingRun);
      in_span = false;
    }
  }
  // Speech still open at the end of the audio runs to the last window, including any quiet windows
  // too few to close it.
  if (in_span) keep(start, probabilities.size());
  return spans;
}

// Scans a whole recording from a cleared state. keep_going is asked before each window, and a
// refusal or a failed step returns an error without the probabilities gathered so far. heard
// receives raw probabilities in groups as they appear, as views into the growing result, so a
// listener must copy what it wants to keep.
Result<VadScan> vad_speech_spans(SileroVad& vad, std::span<const float> samples,
                                 const std::function<bool()>& keep_going,
                                 const std::function<void(std::span<const float>)>& heard) {
  vad.reset_state();
  // Rounds up so that a partial last window is scanned too: two and a half windows of samples make
  // 3. Empty input makes 0 windows and no spans.
  const std::size_t windows = (samples.size() + kVadWindow - 1) / kVadWindow;
  VadScan scan;
  scan.probabilities.reserve(windows);
  std::array<float, kVadWindow> buffer{};
  for (std::size_t i = 0; i < windows; ++i) {
    if (keep_going && !keep_going()) return err(fmt::format("VAD stopped at window {} of {}", i, windows));
    const std::size_t from = i * kVadWindow;
    const std::size_t n = std::min(kVadWindow, samples.size() - from);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), n, buffer.begin());
    // The buffer is reused, so without this the short last window would end in samples of the
    // window before it.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0f);
    scan.probabilities.push_back(TRY(vad_step(vad, buffer)));
    if (heard && scan.probabilities.size() % kVadPublishWindows == 0)
      heard(std::span<const float>(scan.probabilities).last(kVadPublishWindows));
  }
  // Delivers the remainder that did not fill a group. With groups of 32, 70 windows would arrive
  // as 32, 32 and 6.
  if (heard && scan.probabilities.size() % kVadPublishWindows != 0)
    heard(std::span<const float>(scan.probabilities).last(scan.probabilities.size() % kVadPublishWindows));

  // Used for the log line only. NaN is skipped, and when no number remains the infinities are
  // logged as they are.
  float min_p = std::numeric_limits<float>::infinity();
  float max_p = -std::numeric_limits<float>::infinity();
  for (float p : scan.probabilities) {
    if (std::isnan(p)) continue;
    min_p = std::min(min_p, p);
    max_p = std::max(max_p, p);
  }
  TLOG_DEBUG(kLogTarget, "Silero VAD probability span", {"n_windows", windows}, {"min_p", static_cast<double>(min_p)},
             {"max_p", static_cast<double>(max_p)});
  scan.spans = spans_from_probabilities(scan.probabilities);
  return scan;
}

// Reads the padding in milliseconds and returns seconds: "200" gives 0.2. Text that is empty,
// negative or followed by other characters, even a space, falls back to 0.3.
double vad_pad_seconds() {
  constexpr double kDefault = 0.3;
  const char* env = std::getenv("TALVORA_VAD_SPEECH_PAD_MS");
  if (!env) return kDefault;
  std::string_view text(env);
  // from_chars does not accept a leading plus, so one is removed. "+-5" keeps its plus and is
  // refused as malformed.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  double ms = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Infinity is refused too: an endless pad would merge the whole recording into one span.
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(ms) || ms < 0) return kDefault;
  return ms / 1000.0;
}

}  // namespace talvora_offline_lib::pipeline
