#pragma once
// Voice activity detection with Silero VAD v5: speech probabilities for 32 ms windows of 16 kHz
// audio, and the whole-recording scan that turns them into speech spans.
//
//   auto vad = TRY(open_silero_vad(models_folder / "silero-vad-v5.onnx"));
//   auto scan = TRY(vad_speech_spans(vad, samples, [&] { return !cancel.is_cancelled(); }));
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "models/folder_load.hpp"
#include "util/result.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr std::size_t kVadWindow = 512;  // samples per step
inline constexpr int kVadSampleRate = 16000;
inline constexpr double kVadWindowSeconds = 0.032;
inline constexpr float kVadThreshold = 0.5f;       // speech at or above
inline constexpr std::size_t kVadClosingRun = 7;   // quiet windows that end a span
inline constexpr std::size_t kVadMinSpan = 8;      // windows; shorter spans are dropped
inline constexpr std::size_t kVadStateSize = 256;  // 2 x 1 x 128
inline constexpr std::string_view kVadModelFile = "silero-vad-v5.onnx";

struct VadSpan {
  double start = 0;  // seconds
  double end = 0;
  bool operator==(const VadSpan&) const = default;
};

// One loaded model with its recurrent state. Not for concurrent use: every step changes the state.
class SileroVad {
 public:
  SileroVad(SileroVad&&) noexcept;
  SileroVad& operator=(SileroVad&&) noexcept;
  ~SileroVad();

  std::span<const float> state() const;
  void reset_state();

 private:
  friend Result<SileroVad> open_silero_vad(const std::filesystem::path&, int);
  friend Result<float> vad_step(SileroVad&, std::span<const float>);
  struct Impl;
  explicit SileroVad(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The intra-operation thread count for the VAD: 1. The model runs one 32-ms window at a time and
// each of its operations is tiny, so handing them to more threads costs more than it saves (ten
// minutes scan in about 60% of the time on one thread that they take on eight, and the other
// cores stay free).
int vad_intra_threads();

// Blocking. The state starts at zero.
Result<SileroVad> open_silero_vad(const std::filesystem::path& model, int intra_threads = vad_intra_threads());

// Speech probability of one window of exactly kVadWindow samples; the state moves on only when the
// step succeeds.
Result<float> vad_step(SileroVad& vad, std::span<const float> window);

// The pipeline's one VAD, loaded by the first job that needs it and kept for later jobs. A scan
// holds the write guard for its whole length.
using VadSlot = util::runtime::RwLock<std::optional<SileroVad>>;

// Fills the slot from the models folder of `app_data_dir` unless it is already filled (then no file
// is touched). Every look at the folder and the load itself wait with `wait` (the caller's token and
// deadline; models::load_from_models_folder). Errors: the models folder's, "silero-vad model not
// downloaded", those of util::outside's waits ("check {path}: ...", "load the voice detector: ..."),
// and those of open_silero_vad.
Status load_vad_session(const std::filesystem::path& app_data_dir, VadSlot& slot, const models::FolderWait& wait);

// open_silero_vad of `model` in the models folder, on a thread of its own through
// models::load_from_models_folder, waited for with `wait`: for a caller that keeps the detector
// itself (dictation). Errors: open_silero_vad's and "load the voice detector: ..." of the wait.
Result<SileroVad> load_silero_vad(const std::filesystem::path& model, const models::FolderWait& wait,
                                  int intra_threads = vad_intra_threads());

struct VadScan {
  std::vector<VadSpan> spans;        // in time order
  std::vector<float> probabilities;  // one per window
};

// Scans 16 kHz mono samples from a zero state. `keep_going` is asked before every window; when it
// answers false the scan stops with "VAD stopped at window {i} of {n}". `heard`, when given, gets
// the probabilities as the scan goes, kVadPublishWindows at a time and the rest at the end.
inline constexpr std::size_t kVadPublishWindows = 64;
Result<VadScan> vad_speech_spans(SileroVad& vad, std::span<const float> samples,
                                 const std::function<bool()>& keep_going,
                                 const std::function<void(std::span<const float>)>& heard = {});

// The span rule on its own: a span opens at a speech window, closes at the first of 7 quiet
// windows in a row (or at the end), and is kept when it covers at least 8 windows.
std::vector<VadSpan> spans_from_probabilities(std::span<const float> probabilities);

// TALVORA_VAD_SPEECH_PAD_MS in seconds (0 or more), else 0.3.
double vad_pad_seconds();

}  // namespace talvora_offline_lib::pipeline
