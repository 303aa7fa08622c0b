#pragma once
// The recorder of an audio recording: every 100 ms it drains the microphone and system channels,
// mixes them (with system audio) and appends 16-bit samples to recording.wav; it watches both streams
// for stalls, checks the free disk space every 2.5 s, emits the recording ticks and starts the
// automatic stops. After the stop notification it takes in what is still queued, finalises the
// files, writes recording.sysvad.json and reports its end through `done`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/audio_chunk.hpp"
#include "capture/gate.hpp"
#include "capture/sysvad_tracker.hpp"
#include "capture/wav_writer.hpp"
#include "util/result.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}

namespace talvora_offline_lib::capture {

inline constexpr std::uint64_t kDiskFloorBytes = 524'288'000;  // 500 MiB

// The reasons of the automatic stops: the sentence for the user and the text for finalize's log.
struct AutoStopKind {
  std::string_view user_reason;
  std::string_view stop_reason;
};
inline constexpr AutoStopKind kDiskFullStop{"Recording stopped automatically — the disk is nearly full.", "disk full"};
inline constexpr AutoStopKind kFailureStop{"Recording stopped — the audio could not be written to disk.", "mixer failed"};
inline constexpr AutoStopKind kSizeLimitStop{
    "Recording stopped automatically — the recording reached the largest size a WAV file can hold.", "size limit"};

// A one-shot end signal: set once by the recorder when it has let go of its files.
class DoneSignal {
 public:
  void set();
  // True when set before the deadline.
  bool wait_for(std::chrono::steady_clock::duration d) const;
  // None once set; cancelled or timed_out when the token or the deadline came first.
  std::optional<util::runtime::WaitError> wait(const util::runtime::CancellationToken& cancel,
                                               util::runtime::Deadline deadline) const;
  bool is_set() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  bool done_ = false;
};

// Starts the automatic-stop task for the recording with the given stop reason; returns at once.
using AutoStopFn = std::function<void(const std::string& recording_id, std::string_view stop_reason)>;

struct RecorderInputs {
  std::shared_ptr<app::EventSink> events;
  std::string recording_id;
  std::filesystem::path wav_path;
  std::shared_ptr<AudioQueue> mic;
  std::shared_ptr<AudioQueue> system;
  std::shared_ptr<util::runtime::Notify> stop;
  bool include_system_audio = false;
  std::chrono::steady_clock::time_point started_at;
  std::function<std::uint64_t(const std::filesystem::path&)> free_bytes;  // free_disk_bytes_at in the app
  AutoStopFn auto_stop;
  std::shared_ptr<DoneSignal> done;
  // The largest recording.wav allowed before the size-limit stop; the header's limit in the app.
  std::uint64_t wav_limit_bytes = 0;
};

// Runs the recorder on this thread until it ends; `done` is set on every way out.
void run_recorder(RecorderInputs in);
// Runs it on its own thread ("talvora-recorder"), detached.
void spawn_recorder(RecorderInputs in);

// y clamped to [-1, 1], × 32767 in single precision, truncated (NaN gives 0).
inline std::int16_t sample_to_i16(float y) {
  float c = y < -1.0f ? -1.0f : y;
  c = c > 1.0f ? 1.0f : c;
  c = c == c ? c : 0.0f;  // NaN
  return static_cast<std::int16_t>(c * 32767.0f);
}
// sample_to_i16 of each sample, eight at a time: out[i] = sample_to_i16(in[i]).
void samples_to_i16(std::span<const float> in, std::int16_t* out);

// One turn of the recorder's mixing: the first `n` samples of each side's buffer (a side with fewer
// gives silence past its end) go through the mix step when there is system audio (else the
// microphone goes as it is), become 16-bit samples and are appended to the WAV file; what was taken
// leaves the buffers. The working vectors are kept between turns.
class TurnMixer {
 public:
  explicit TurnMixer(bool with_system);
  struct Levels {
    float mic = 0.0f, system = 0.0f;  // RMS of what each side gave
  };
  Result<Levels> mix(std::vector<float>& mic, std::vector<float>& system, std::size_t n, WavWriter& wav);
  // The system-speech intervals (with system audio), once the recording ends.
  std::optional<SysVadTracker>& tracker() { return tracker_; }

 private:
  std::optional<CrosstalkGate> gate_;
  std::optional<SysVadTracker> tracker_;
  std::vector<float> mixed_;
  std::vector<std::int16_t> pcm_;
};

// TALVORA_CAPTURE_RAW is exactly "1".
bool capture_raw_enabled();

}  // namespace talvora_offline_lib::capture
